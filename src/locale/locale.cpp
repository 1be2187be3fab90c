/*
 * Holds every message text in two tables, English and Russian, generated from one macro list so
 * that both tables, the field-count check and the name/text listing stay in step. A process-wide
 * atomic pointer picks the table: Set switches it and Current reads it. The language name comes
 * from ParseLanguage or from the locale variables through LanguageFromEnvironment. Format fills
 * the tables' printf-like placeholders from an argument list.
 */
#include "locale/locale.h"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace navri::locale {

// One line per entry: name, English, Russian. English words inside the
// Russian column ("tools", "aliases", role names) are meant to stay English.
#define NAVRI_MESSAGES(X)                                                                                     \
  X(Title, "N A V R I", "Н А В Р И")                                                                          \
  X(Subtitle, "personal autonomous agent", "персональный автономный агент")                                   \
  X(BannerModel, "model", "модель")                                                                           \
  X(NotConnected, "(not connected)", "(не подключён)")                                                        \
  X(ConnectHint, "/connect <name> to enable MCP tools", "/connect <имя> для подключения MCP-инструментов")    \
  X(ExitHint, "/exit or Ctrl+D to quit", "/exit или Ctrl+D для выхода")                                       \
  X(Version, "version", "версия")                                                                             \
  X(Commit, "commit", "коммит")                                                                               \
  X(Branch, "branch", "ветка")                                                                                \
  X(Built, "built", "сборка")                                                                                 \
  X(Usage, "Usage:", "Использование:")                                                                        \
  X(Options, "Options:", "Параметры:")                                                                        \
  X(StatusModel, "model:", "модель:")                                                                         \
  X(StatusTokens, "tokens:", "токены:")                                                                       \
  X(Thinking, "thinking...", "думаю...")                                                                      \
  X(Interrupted, "(interrupted)", "(прервано)")                                                               \
  X(HistoryCleared, " history cleared ", " история очищена ")                                                 \
  X(UnknownCommand, "unknown command: /%s (/help for list)", "неизвестная команда: /%s (/help для списка)")   \
  X(ModelNotFoundSwitched, "⚠ Model %q not found. Switched to %q.", "⚠ Модель %q не найдена. Переключено на %q.") \
  X(ModelNotFoundSelect, "⚠ Model %q not found. Select available model:",                                    \
    "⚠ Модель %q не найдена. Выберите доступную модель:")                                                    \
  X(ModelSelectHint, "↑/↓ select  Enter confirm  Esc skip", "↑/↓ выбор  Enter подтвердить  Esc пропустить")  \
  X(ModelSwitched, "model: %s -> %s", "модель: %s -> %s")                                                     \
  X(ModelShow, "model: %s  (profile: %s)", "модель: %s  (профиль: %s)")                                       \
  X(ModelSwitchUnsupported, "model switching not supported", "переключение модели не поддерживается")         \
  X(ModelSwitchedProfile, "model: %s -> %s  (profile: %s)", "модель: %s -> %s  (профиль: %s)")                \
  X(NoModels, "no available models", "нет доступных моделей")                                                 \
  X(NoModelListing, "provider does not support model listing", "провайдер не поддерживает получение списка моделей") \
  X(ConfirmYes, "[y]es", "[y] да")                                                                            \
  X(ConfirmNo, "[n]o", "[n] нет")                                                                             \
  X(ConfirmAllowAll, "[a]llow all", "[a] для всех")                                                           \
  X(MCPConnected, "%s connected (%d tools)", "%s подключён (%d tools)")                                       \
  X(MCPDisconnected, "%s disconnected", "%s отключён")                                                        \
  X(NoMCPServers, "no configured MCP servers", "нет сконфигурированных MCP-серверов")                         \
  X(MCPServers, "MCP servers:", "MCP-серверы:")                                                               \
  X(Connected, "(connected)", "(подключён)")                                                                  \
  X(DisconnectUsage, "usage: /disconnect <name>", "использование: /disconnect <имя>")                         \
  X(DescModel, "Show/switch model", "Показать/сменить модель")                                                \
  X(DescModels, "List available models", "Список доступных моделей")                                          \
  X(DescConnect, "Connect MCP server", "Подключить MCP-сервер")                                               \
  X(DescDisconnect, "Disconnect MCP server", "Отключить MCP-сервер")                                          \
  X(DescConnections, "MCP server status", "Статус MCP-серверов")                                              \
  X(DescClear, "Clear history and screen", "Очистить историю и экран")                                        \
  X(DescCompress, "Summarize history", "Суммаризировать историю")                                             \
  X(DescHelp, "List commands", "Список команд")                                                               \
  X(DescMemory, "View/clear persistent memory", "Просмотр/очистка персистентной памяти")                      \
  X(DescExit, "Exit", "Выход")                                                                                \
  X(Compressing, "compressing history...", "сжатие истории...")                                               \
  X(HistoryEmpty, "history is empty", "история пуста")                                                        \
  X(HistoryCompressed, "history compressed: %d -> %d messages", "история сжата: %d -> %d сообщений")          \
  X(HelpUnknown, "unknown command: /%s", "неизвестная команда: /%s")                                          \
  X(HelpAliases, " (aliases: /%s)", " (aliases: /%s)")                                                        \
  X(HelpCommands, "Commands:", "Команды:")                                                                    \
  X(MemoryEmpty, "  Persistent memory is empty.", "  Персистентная память пуста.")                            \
  X(MemoryFacts, "  Saved facts (%d):", "  Сохранённые факты (%d):")                                          \
  X(MemoryCleared, "  Persistent memory cleared.", "  Персистентная память очищена.")                         \
  X(DescDump, "Dump context", "Дамп контекста")                                                               \
  X(DumpHeader, "--- context dump ---", "--- дамп контекста ---")                                             \
  X(DumpMessages, "messages: %d (system: %d, user: %d, assistant: %d, tool: %d)",                            \
    "сообщения: %d (system: %d, user: %d, assistant: %d, tool: %d)")                                          \
  X(DumpTokens, "tokens: ~%s / %s (%d%%)", "токены: ~%s / %s (%d%%)")                                         \
  X(DumpLast, "last %d messages:", "последние %d сообщений:")                                                 \
  X(AskHintSingle, "^/v navigate  Enter select  Esc skip", "^/v навигация  Enter выбрать  Esc пропустить")    \
  X(AskHintMulti, "^/v navigate  Space toggle  Enter confirm  Esc skip",                                     \
    "^/v навигация  Space отметить  Enter подтвердить  Esc пропустить")                                       \
  X(AskHintText, "Enter submit  Esc skip", "Enter отправить  Esc пропустить")                                 \
  X(AskCustom, "Custom answer...", "Свой вариант...")                                                         \
  X(IterLimit, "Iteration limit reached (%d). Continue?", "Достигнут лимит итераций (%d). Продолжить?")       \
  X(IterYes, "[y]es", "[y] да")                                                                               \
  X(IterNo, "[n]o", "[n] нет")                                                                                \
  X(DescSessions, "Saved conversations of this folder", "Сохранённые беседы этой папки")                      \
  X(DescResume, "Switch to a saved conversation: /resume <id>", "Перейти к сохранённой беседе: /resume <id>") \
  X(SessionSelectHint, "↑/↓ select  Enter resume  Esc new conversation", "↑/↓ выбор  Enter продолжить  Esc новая беседа") \
  X(NoSavedSessions, "No saved conversations in this folder", "В этой папке нет сохранённых бесед")           \
  X(SessionsOff, "Conversations are not saved (session-store none)", "Беседы не сохраняются (session-store none)") \
  X(SessionResumed, "resumed conversation: %s", "продолжена беседа: %s")                                      \
  X(DescServe, "Start HTTP API server", "Запуск HTTP API сервера")                                            \
  X(LangHint, "по-русски: navri --lang ru", "in English: navri --lang en")                                     \
  X(NoServer, "no model server answers at %s", "по адресу %s не отвечает сервер модели")                     \
  X(NoServerHow, "start one, or set --llm-base-url URL (or LLM_BASE_URL)",                                   \
    "запустите его или задайте --llm-base-url URL (или LLM_BASE_URL)")                                         \
  X(NoServerPorts, "usual local ports: llama.cpp 8080 · Ollama 11434 · LM Studio 1234",                      \
    "обычные локальные порты: llama.cpp 8080 · Ollama 11434 · LM Studio 1234")                                 \
  X(SeeHelp, "see: %s", "подробнее: %s")                                                                     \
  X(UsageTurn, "tokens: prompt %d%s · completion %d", "токены: промпт %d%s · ответ %d")                       \
  X(UsageCached, " (%d from the server's cache)", " (%d из кэша сервера)")                                    \
  X(UsageTotal, "this conversation: prompt %d%s · completion %d · total %d",                                  \
    "эта беседа: промпт %d%s · ответ %d · всего %d")                                                            \
  X(UsageNone, "no tokens spent yet in this conversation", "в этой беседе токены ещё не потрачены")          \
  X(DescUsage, "Tokens spent in this conversation", "Токены, потраченные в этой беседе")                        \
  X(NewConversation, " new conversation; the last one is kept (/sessions) ",                                   \
    " новая беседа; прежняя сохранена (/sessions) ")                                                            \
  X(HistoryUnchanged, "nothing to compress: %d messages, all still needed",                                   \
    "сжимать нечего: %d сообщений, все ещё нужны")                                                             \
  X(QuitHint, "to quit: Ctrl+D or /exit", "выход: Ctrl+D или /exit")                                           \
  X(Continuing, "continuing conversation %s (%d messages)", "продолжается беседа %s (сообщений: %d)")

// These two views emit designated initializers, which C++ requires in field declaration order, so
// the list above must follow the order in which Messages declares its fields.
#define NAVRI_ENGLISH(name, en, ru) .name = en,
#define NAVRI_RUSSIAN(name, en, ru) .name = ru,
// Pairs the entry's name, stringized, with the text m holds for it, as in {"Title", m.Title}.
#define NAVRI_ENTRY(name, en, ru) {#name, m.name},
// Expands to one +1 per entry, so (0 +1 +1 ...) in the static_assert is the number of entries. The
// assert holds only when Messages is exactly that many string_view-sized fields, so a field
// without an entry, or an entry without a field, breaks the build.
#define NAVRI_COUNT(name, en, ru) +1

// Both tables hold views of string literals, so the references that Current hands out stay valid
// for the whole program.
const Messages English = {NAVRI_MESSAGES(NAVRI_ENGLISH)};
const Messages Russian = {NAVRI_MESSAGES(NAVRI_RUSSIAN)};

// Every field of Messages has a line above.
static_assert(sizeof(Messages) == (0 NAVRI_MESSAGES(NAVRI_COUNT)) * sizeof(std::string_view));

// Lists the name and text of every entry in list order for whichever table is passed, so English
// and Russian give pairs with the same names in the same positions.
std::vector<std::pair<std::string_view, std::string_view>> Entries(const Messages& m) {
  return {NAVRI_MESSAGES(NAVRI_ENTRY)};
}

namespace {
// Starts at Russian, so Current works before any Set. Because the pointer is atomic, a Set on one
// thread and a Current on another see one of the two whole tables, never a torn value.
std::atomic<const Messages*> current{&Russian};
}  // namespace

// Only "en" selects English. "ru", an empty string or any other code selects Russian, so an
// unknown code quietly means Russian.
void Set(std::string_view lang) { current.store(lang == "en" ? &English : &Russian, std::memory_order_release); }

const Messages& Current() { return *current.load(std::memory_order_acquire); }

namespace {

// The language part of a locale name: up to the territory, codeset or modifier.
std::string LanguagePart(std::string_view text) {
  text = text::TrimSpace(text);
  size_t end = text.find_first_of("_-.@");
  return text::ToLower(text.substr(0, end));
}

}  // namespace

// Accepts English or Russian names in any case or locale form, so "EN_gb" gives "en" and "de"
// gives nullopt. The returned views point at literals, not at the temporary lang.
std::optional<std::string_view> ParseLanguage(std::string_view text) {
  std::string lang = LanguagePart(text);
  if (lang == "en") return "en";
  if (lang == "ru") return "ru";
  return std::nullopt;
}

// The first of the three that is not blank decides alone, in the order LC_ALL, LC_MESSAGES, LANG.
// With LC_MESSAGES "de_DE" and LANG "ru_RU.UTF-8" the answer is "en", since any language other
// than Russian, C or POSIX means English. C and POSIX count as Russian, and so does the case where
// all three are blank.
std::string_view LanguageFromLocale(std::string_view lc_all, std::string_view lc_messages, std::string_view lang) {
  for (std::string_view v : {lc_all, lc_messages, lang}) {
    if (text::TrimSpace(v).empty()) continue;
    std::string part = LanguagePart(v);
    if (part == "c" || part == "posix" || part == "ru") return "ru";
    return "en";
  }
  return "ru";
}

std::string_view LanguageFromEnvironment() {
  // An unset variable reads as empty, which LanguageFromLocale then skips like a blank one.
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string_view(v != nullptr ? v : "");
  };
  return LanguageFromLocale(get("LC_ALL"), get("LC_MESSAGES"), get("LANG"));
}

// Replaces each %-verb with the next argument in order. %q quotes it with text::Quote, and %s, %d
// and %v write it plainly, a number through std::to_string. %% is a literal percent, as in
// "(%d%%)" with 42 giving "(42%)", and a lone % at the very end is copied as it is. Arguments left
// over after the last verb are ignored.
std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // The single character after % is the verb, with no flags or width. "%5d" therefore treats 5
    // as an unknown verb: it consumes an argument, writes "%5", and then copies the d as plain
    // text.
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument does not stop formatting. Each later verb prints its own marker, so "%s
    // -> %s" with only "a" gives "a -> %!s(MISSING)".
    if (next == args.end()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // The argument is taken before the switch, so an unknown verb such as %x still uses one up:
    // Format("%x %s", {"a", "b"}) gives "%x b".
    const Arg& a = *next++;
    switch (verb) {
      case 'q':
        // A number under %q is turned into its decimal text first and then quoted like any string.
        out += a.is_number ? text::Quote(std::to_string(a.number)) : text::Quote(a.text);
        break;
      case 's':
      case 'd':
      case 'v':
        out += a.is_number ? std::to_string(a.number) : std::string(a.text);
        break;
      default:
        out += '%';
        out += verb;
        break;
    }
  }
  return out;
}

}  // namespace navri::locale
