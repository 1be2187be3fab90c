#include "navri/help.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "locale/locale.h"
#include "navri/banner.h"

namespace navri {

namespace {

constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kReset = "\033[0m";

// A text of the help screens in both languages.
struct T {
  std::string_view en, ru;
  std::string_view Pick() const { return &locale::Current() == &locale::English ? en : ru; }
};

// An option only one command takes.
struct OwnOption {
  std::string_view names, value;
  T usage;
};

struct Command {
  std::string_view name;
  T usage;                 // after "navri "
  T summary;               // one line, for the command list
  T about;                 // what the command's own help says first; may hold line breaks
  std::vector<OwnOption> options;
  std::vector<OptionGroup> groups;  // the program's option groups shown in full
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"run", {"run [options] [task | -]", "run [параметры] [задача | -]"},
       {"one task without a terminal: the answer on standard output", "одна задача без терминала: ответ в стандартный вывод"},
       {"The answer goes to standard output, progress to standard error. Standard input that is not a\n"
        "terminal is read and put after the task. Exit status: 0 answered, 1 failed, 2 bad usage,\n"
        "130 interrupted.",
        "Ответ идёт в стандартный вывод, ход работы — в стандартный поток ошибок. Стандартный ввод, если\n"
        "это не терминал, читается и добавляется после задачи. Код выхода: 0 есть ответ, 1 сбой,\n"
        "2 неверный вызов, 130 прервано."},
       {{"task", "", {"the task; - or none reads it from standard input", "задача; - или ничего: читать её со стандартного ввода"}},
        {"--output", "text|json|jsonl",
         {"what standard output carries: the answer (text), one JSON report or JSON lines (default text)",
          "что идёт в стандартный вывод: ответ (text), один JSON-отчёт или строки JSON (по умолчанию text)"}},
        {"--approve", "none|edits|all",
         {"calls that would ask: refused (none), file changes run (edits), everything runs (all); default none",
          "вызовы, требующие подтверждения: отказ (none), правки файлов (edits), всё (all); по умолчанию none"}},
        {"--timeout", "DURATION", {"time limit of the whole run (30s, 5m, 1h)", "предел времени всего запуска (30s, 5m, 1h)"}},
        {"--quiet", "", {"no progress lines on standard error", "без строк хода работы в потоке ошибок"}},
        {"-c, --continue", "", {"continue this folder's latest saved conversation", "продолжить последнюю сохранённую беседу этой папки"}},
        {"--resume", "ID", {"continue the saved conversation with this id (or a unique prefix)",
                            "продолжить сохранённую беседу с этим id (или однозначным началом id)"}}},
       {}},
      {"serve", {"serve [options]", "serve [параметры]"},
       {"the HTTP API service: chats for programs (OpenAI-compatible)", "HTTP API сервис: беседы для программ (совместим с OpenAI)"},
       {"Listens on --http-addr; beyond loopback only with --api-token. The model server must be another\n"
        "address than navri's own.",
        "Слушает --http-addr; не только loopback — лишь с --api-token. Сервер модели должен быть по другому\n"
        "адресу, чем сам navri."},
       {},
       {OptionGroup::kService, OptionGroup::kModelServer}},
      {"config", {"config [options]", "config [параметры]"},
       {"print the effective settings and where each comes from", "показать действующие настройки и откуда каждая взята"},
       {"Each setting with its value and its source: command line, environment, settings file or default.",
        "Каждая настройка со значением и источником: командная строка, окружение, файл настроек или умолчание."},
       {},
       {}},
      {"mcp", {"mcp <list | tools | call | login | logout> [options]", "mcp <list | tools | call | login | logout> [параметры]"},
       {"MCP servers: list them, show and call their tools, sign in and out",
        "MCP-серверы: список, их инструменты и вызов, вход и выход"},
       {"  list                        configured servers, each connected once\n"
        "  tools <server>              the tools of a server (a configured name or a URL)\n"
        "  call <server> <tool> [JSON] call one tool; arguments as a JSON object, or - to read them\n"
        "  login <server>              sign in to a server\n"
        "  logout <server>             forget a server's stored sign-in\n"
        "Exit status: 0 done, 1 failed (or the tool answered an error), 2 bad usage.",
        "  list                        настроенные серверы, каждый подключается один раз\n"
        "  tools <сервер>              инструменты сервера (имя из настроек или URL)\n"
        "  call <сервер> <инстр.> [JSON] вызвать инструмент; аргументы — объект JSON или - для чтения\n"
        "  login <сервер>              войти на сервер\n"
        "  logout <сервер>             забыть сохранённый вход\n"
        "Код выхода: 0 готово, 1 сбой (или инструмент ответил ошибкой), 2 неверный вызов."},
       {{"--json", "", {"print JSON", "вывод в JSON"}},
        {"--header", "\"NAME: VALUE\"", {"an HTTP header for the server (repeatable)", "HTTP-заголовок для сервера (можно повторять)"}},
        {"--timeout", "DURATION", {"time limit on connecting, and on the call", "предел времени на подключение и на вызов"}},
        {"--elicit", "ask|defaults|decline", {"answer the server's questions: ask, take defaults or decline",
                                              "ответы на вопросы сервера: спросить, взять умолчания или отказать"}},
        {"--client-id", "ID", {"OAuth client id (pre-registered)", "OAuth client id (зарегистрированный заранее)"}},
        {"--client-secret", "SECRET", {"OAuth client secret", "OAuth client secret"}},
        {"--client-metadata-url", "URL", {"OAuth client id metadata document URL", "URL документа метаданных OAuth-клиента"}},
        {"--grant", "NAME", {"authorization_code (default) or client_credentials", "authorization_code (по умолчанию) или client_credentials"}},
        {"--private-key-file", "PATH", {"PEM key for a signed client assertion", "PEM-ключ для подписанного client assertion"}},
        {"--signing-alg", "ALG", {"algorithm of the client assertion (ES256, RS256)", "алгоритм client assertion (ES256, RS256)"}},
        {"--idp-token-endpoint", "URL", {"jwt-bearer: the identity provider's token endpoint", "jwt-bearer: адрес выдачи токенов провайдера учётных записей"}},
        {"--id-token", "TOKEN", {"jwt-bearer: the identity provider's ID token for the user", "jwt-bearer: ID-токен пользователя от провайдера учётных записей"}},
        {"--idp-client-id", "ID", {"jwt-bearer: our client id at the identity provider", "jwt-bearer: наш client id у провайдера учётных записей"}}},
       {}},
      {"sessions", {"sessions <list | show ID | delete ID | prune --older-than AGE> [options]",
       "sessions <list | show ID | delete ID | prune --older-than AGE> [параметры]"},
       {"saved conversations: list, show, delete, prune", "сохранённые беседы: список, показ, удаление, чистка"},
       {"  list             the conversations of this folder, newest first\n"
        "  show ID          one conversation's messages\n"
        "  delete ID        delete one conversation\n"
        "  prune            delete conversations not updated for a while",
        "  list             беседы этой папки, новые первыми\n"
        "  show ID          сообщения одной беседы\n"
        "  delete ID        удалить одну беседу\n"
        "  prune            удалить беседы, не менявшиеся какое-то время"},
       {{"--session-store", "WHERE", {"where conversations are kept: sqlite, sqlite:<path>, postgres://..., none",
                                      "где хранятся беседы: sqlite, sqlite:<путь>, postgres://..., none"}},
        {"--all", "", {"list: conversations of every folder", "list: беседы всех папок"}},
        {"--limit", "N", {"list: how many to show (default 50, 0 for all)", "list: сколько показать (по умолчанию 50, 0 — все)"}},
        {"--origin", "chat|run|api", {"list: only those held in the chat, by navri run or through the API",
                                      "list: только начатые в беседе, через navri run или через API"}},
        {"--json", "", {"show: as JSON", "show: в виде JSON"}},
        {"--older-than", "AGE", {"prune: age such as 30d, 2w or 12h", "prune: возраст, например 30d, 2w или 12h"}}},
       {}},
      {"trust", {"trust [path] | trust --list | trust --revoke [path]", "trust [путь] | trust --list | trust --revoke [путь]"},
       {"trust a project folder's own settings and MCP servers", "доверять собственным настройкам и MCP-серверам папки проекта"},
       {"A project's .navri/config.json and .navri/mcp.json apply only once the folder is trusted.",
        "Файлы .navri/config.json и .navri/mcp.json проекта действуют, только когда папке доверяют."},
       {{"--list", "", {"the trusted folders", "папки, которым доверяют"}},
        {"--revoke", "", {"stop trusting the folder", "перестать доверять папке"}}},
       {}},
      {"help", {"help [command]", "help [команда]"},
       {"this help, or a command's: navri help <command>", "эта справка или справка команды: navri help <команда>"},
       {"The same as navri --help, or navri <command> --help.", "То же, что navri --help или navri <команда> --help."},
       {},
       {}},
  };
  return commands;
}

struct GroupTitle {
  OptionGroup group;
  T title;
};

constexpr GroupTitle kGroups[] = {
    {OptionGroup::kModelServer, {"Model server:", "Сервер модели:"}},
    {OptionGroup::kChat, {"Chat:", "Беседа:"}},
    {OptionGroup::kService, {"Service (navri serve):", "Сервис (navri serve):"}},
    {OptionGroup::kMemory, {"Memory:", "Память:"}},
    {OptionGroup::kTools, {"Tools:", "Инструменты:"}},
    {OptionGroup::kMCP, {"MCP:", "MCP:"}},
    {OptionGroup::kSessions, {"Sessions:", "Беседы (сохранение):"}},
};

constexpr T kUsageLine{"navri [command] [options]", "navri [команда] [параметры]"};
constexpr T kCommandsTitle{"Commands:", "Команды:"};
constexpr T kNoCommand{"(none)", "(нет)"};
constexpr T kChatLine{"the chat in this terminal", "беседа в этом терминале"};
constexpr T kDefault{"default", "по умолчанию"};
constexpr T kHelpOption{"show this help (navri <command> --help: that command's)",
                        "показать эту справку (navri <команда> --help — справку команды)"};
constexpr T kVersionOption{"print the version", "показать версию"};
constexpr T kTrustProjectOption{"apply this project's .navri settings and MCP servers without asking, this once",
                                "применить настройки и MCP-серверы .navri этого проекта без вопроса, только в этот раз"};
constexpr T kContinueOption{"continue this project's latest conversation", "продолжить последнюю беседу этого проекта"};
constexpr T kResumeOption{"resume a saved conversation by id or prefix; without one, pick from a list",
                          "продолжить сохранённую беседу по id или его началу; без id — выбрать из списка"};
constexpr T kMore{"A command's own help: navri help <command>. Every option can also be set in\n"
                  "~/.navri/config.json or the project's .navri/config.json.",
                  "Справка команды: navri help <команда>. Любой параметр можно задать и в\n"
                  "~/.navri/config.json или в .navri/config.json проекта."};
constexpr T kProgramOptions{"It takes the options of navri --help as well.",
                            "Принимает также параметры navri --help."};

std::string Styled(std::string_view style, std::string_view s) {
  std::string out(style);
  out += s;
  out += kReset;
  return out;
}

std::string Title(std::string_view s) { return "  " + Styled(kBold, s) + "\n"; }

// Option lines: names and value in one column, the usage beside it; default
// and environment variable dimmed after the usage.
void OptionLines(std::string& w, const std::vector<OptionDoc>& docs) {
  size_t column = 0;
  auto left = [](const OptionDoc& d) { return d.value.empty() ? d.names : d.names + " " + d.value; };
  for (const OptionDoc& d : docs) column = std::max(column, std::min<size_t>(text::RuneCount(left(d)), 30));
  for (const OptionDoc& d : docs) {
    std::string line = "    " + left(d);
    size_t width = text::RuneCount(left(d));
    line += width < column ? std::string(column - width + 2, ' ') : "  ";
    line += d.usage;
    std::vector<std::string> notes;
    if (!d.default_text.empty()) notes.push_back(std::string(kDefault.Pick()) + " " + d.default_text);
    if (!d.env.empty()) notes.push_back("$" + d.env);
    if (!notes.empty()) line += "  " + Styled(kDim, "[" + text::Join(notes, ", ") + "]");
    w += line + "\n";
  }
}

std::vector<OptionDoc> InGroup(const std::vector<OptionDoc>& options, OptionGroup g) {
  std::vector<OptionDoc> out;
  for (const OptionDoc& d : options) {
    if (d.group == g) out.push_back(d);
  }
  return out;
}

std::string Finish(std::string w, bool colour) { return colour ? w : WithoutStyles(w); }

}  // namespace

bool UseColour(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return ::isatty(fd) != 0;
}

std::string WithoutStyles(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\033') {
      out += s[i];
      continue;
    }
    while (++i < s.size() && !((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) {
    }
  }
  return out;
}

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const Command& c : Commands()) names.push_back(c.name);
  return names;
}

std::string MainHelp(const std::vector<OptionDoc>& options, bool colour) {
  std::string w;
  PrintHeader(w);
  w += "\n  " + Styled(kBold, locale::Current().Usage) + "  " + std::string(kUsageLine.Pick()) + "\n\n";
  w += Title(kCommandsTitle.Pick());
  auto command_line = [&w](std::string_view name, std::string_view summary) {
    w += "    " + std::string(name) + std::string(10 - std::min<size_t>(text::RuneCount(name), 8), ' ') +
         std::string(summary) + "\n";
  };
  command_line(kNoCommand.Pick(), kChatLine.Pick());
  for (const Command& c : Commands()) command_line(c.name, c.summary.Pick());
  w += "\n";
  for (const GroupTitle& g : kGroups) {
    std::vector<OptionDoc> docs = InGroup(options, g.group);
    if (g.group == OptionGroup::kChat) {
      docs.insert(docs.begin(), {OptionDoc{.names = "-h, --help", .usage = std::string(kHelpOption.Pick())},
                                 OptionDoc{.names = "-v, --version", .usage = std::string(kVersionOption.Pick())},
                                 OptionDoc{.names = "--trust-project", .usage = std::string(kTrustProjectOption.Pick())}});
    }
    if (g.group == OptionGroup::kSessions) {
      docs.insert(docs.begin(), {OptionDoc{.names = "-c, --continue", .usage = std::string(kContinueOption.Pick())},
                                 OptionDoc{.names = "--resume", .value = "[ID]", .usage = std::string(kResumeOption.Pick())}});
    }
    if (docs.empty()) continue;
    w += Title(g.title.Pick());
    OptionLines(w, docs);
    w += "\n";
  }
  w += "  " + text::ReplaceAll(std::string(kMore.Pick()), "\n", "\n  ") + "\n\n";
  return Finish(std::move(w), colour);
}

std::optional<std::string> CommandHelp(std::string_view command, const std::vector<OptionDoc>& program_options,
                                       bool colour) {
  auto it = std::ranges::find(Commands(), command, &Command::name);
  if (it == Commands().end()) return std::nullopt;
  const Command& c = *it;
  std::string w = "\n  " + Styled(kBold, locale::Current().Usage) + "  navri " + std::string(c.usage.Pick()) + "\n\n";
  w += "  " + std::string(c.summary.Pick()) + "\n";
  w += "  " + text::ReplaceAll(std::string(c.about.Pick()), "\n", "\n  ") + "\n\n";
  if (!c.options.empty()) {
    std::vector<OptionDoc> docs;
    for (const OwnOption& o : c.options) {
      docs.push_back(OptionDoc{.names = std::string(o.names), .value = std::string(o.value),
                               .usage = std::string(o.usage.Pick())});
    }
    w += Title(locale::Current().Options);
    OptionLines(w, docs);
    w += "\n";
  }
  for (const GroupTitle& g : kGroups) {
    if (std::ranges::find(c.groups, g.group) == c.groups.end()) continue;
    w += Title(g.title.Pick());
    OptionLines(w, InGroup(program_options, g.group));
    w += "\n";
  }
  const bool takes_program_options = c.name == "run" || c.name == "serve" || c.name == "config";
  if (takes_program_options) w += "  " + std::string(kProgramOptions.Pick()) + "\n\n";
  return Finish(std::move(w), colour);
}

}  // namespace navri
