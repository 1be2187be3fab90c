#include "locale/locale.h"

#include <atomic>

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
  X(DescServe, "Start HTTP API server", "Запуск HTTP API сервера")

#define NAVRI_ENGLISH(name, en, ru) .name = en,
#define NAVRI_RUSSIAN(name, en, ru) .name = ru,
#define NAVRI_ENTRY(name, en, ru) {#name, m.name},
#define NAVRI_COUNT(name, en, ru) +1

const Messages English = {NAVRI_MESSAGES(NAVRI_ENGLISH)};
const Messages Russian = {NAVRI_MESSAGES(NAVRI_RUSSIAN)};

// Every field of Messages has a line above.
static_assert(sizeof(Messages) == (0 NAVRI_MESSAGES(NAVRI_COUNT)) * sizeof(std::string_view));

std::vector<std::pair<std::string_view, std::string_view>> Entries(const Messages& m) {
  return {NAVRI_MESSAGES(NAVRI_ENTRY)};
}

namespace {
std::atomic<const Messages*> current{&Russian};
}  // namespace

void Set(std::string_view lang) { current.store(lang == "en" ? &English : &Russian, std::memory_order_release); }

const Messages& Current() { return *current.load(std::memory_order_acquire); }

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
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Arg& a = *next++;
    switch (verb) {
      case 'q':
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
