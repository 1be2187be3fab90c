#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <vector>

namespace navri::locale {

// Every language-dependent text of the interface. Entries with placeholders
// are formats for Format below (%s, %d, %q, %%).
struct Messages {
  std::string_view Title;
  std::string_view Subtitle;
  std::string_view BannerModel;
  std::string_view NotConnected;
  std::string_view ConnectHint;
  std::string_view ExitHint;
  std::string_view Version;
  std::string_view Commit;
  std::string_view Branch;
  std::string_view Built;
  std::string_view Usage;
  std::string_view Options;
  std::string_view StatusModel;
  std::string_view StatusTokens;
  std::string_view Thinking;
  std::string_view Interrupted;
  std::string_view HistoryCleared;
  std::string_view UnknownCommand;
  std::string_view ModelNotFoundSwitched;
  std::string_view ModelNotFoundSelect;
  std::string_view ModelSelectHint;
  std::string_view ModelSwitched;
  std::string_view ModelShow;
  std::string_view ModelSwitchUnsupported;
  std::string_view ModelSwitchedProfile;
  std::string_view NoModels;
  std::string_view NoModelListing;
  std::string_view ConfirmYes;
  std::string_view ConfirmNo;
  std::string_view ConfirmAllowAll;
  std::string_view MCPConnected;
  std::string_view MCPDisconnected;
  std::string_view NoMCPServers;
  std::string_view MCPServers;
  std::string_view Connected;
  std::string_view DisconnectUsage;
  std::string_view DescModel;
  std::string_view DescModels;
  std::string_view DescConnect;
  std::string_view DescDisconnect;
  std::string_view DescConnections;
  std::string_view DescClear;
  std::string_view DescCompress;
  std::string_view DescHelp;
  std::string_view DescMemory;
  std::string_view DescExit;
  std::string_view Compressing;
  std::string_view HistoryEmpty;
  std::string_view HistoryCompressed;
  std::string_view HelpUnknown;
  std::string_view HelpAliases;
  std::string_view HelpCommands;
  std::string_view MemoryEmpty;
  std::string_view MemoryFacts;
  std::string_view MemoryCleared;
  std::string_view DescDump;
  std::string_view DumpHeader;
  std::string_view DumpMessages;
  std::string_view DumpTokens;
  std::string_view DumpLast;
  std::string_view AskHintSingle;
  std::string_view AskHintMulti;
  std::string_view AskHintText;
  std::string_view AskCustom;
  std::string_view IterLimit;
  std::string_view IterYes;
  std::string_view IterNo;
  std::string_view DescSessions;
  std::string_view DescResume;
  std::string_view SessionSelectHint;
  std::string_view NoSavedSessions;
  std::string_view SessionsOff;
  std::string_view SessionResumed;
  std::string_view DescServe;
  std::string_view LangHint;
  std::string_view NoServer;       // %s: the model server's base URL
  std::string_view NoServerHow;
  std::string_view NoServerPorts;
  std::string_view SeeHelp;        // %s: the help command to run
  std::string_view UsageTurn;      // prompt, the cache part (UsageCached or ""), completion
  std::string_view UsageCached;
  std::string_view UsageTotal;     // prompt, cache part, completion, total
  std::string_view UsageNone;
  std::string_view DescUsage;
  std::string_view NewConversation;
  std::string_view HistoryUnchanged;  // %d: messages
  std::string_view QuitHint;
  std::string_view Continuing;        // %s: id, %d: messages
};

extern const Messages English;
extern const Messages Russian;

// "en" selects English; anything else Russian. Takes the canonical names
// ParseLanguage gives. Called at start, before anything is printed.
void Set(std::string_view lang);

// "en" or "ru" for en, ru and their locale forms in any case (EN, en_US.UTF-8,
// ru-RU, ru_RU.utf8@euro); nothing for any other text.
std::optional<std::string_view> ParseLanguage(std::string_view text);

// The language the environment asks for: the first set of LC_ALL, LC_MESSAGES
// and LANG (values given in that order); "ru..." Russian, any other named
// language English; none of them, C or POSIX keep Russian.
std::string_view LanguageFromLocale(std::string_view lc_all, std::string_view lc_messages, std::string_view lang);

// The same, read from this process's environment.
std::string_view LanguageFromEnvironment();

// The table in use: Russian until Set chooses otherwise.
const Messages& Current();

// Every entry of a table as (entry name, text), in declaration order.
std::vector<std::pair<std::string_view, std::string_view>> Entries(const Messages& m);

// One value for Format: a text or an integer.
struct Arg {
  Arg(std::string_view s) : text(s) {}
  Arg(const char* s) : text(s) {}
  Arg(const std::string& s) : text(s) {}
  template <class T>
    requires std::is_integral_v<T>
  Arg(T v) : number(static_cast<int64_t>(v)), is_number(true) {}

  std::string_view text;
  int64_t number = 0;
  bool is_number = false;
};

// Fills a table format: %s a text (or an integer in decimal), %d an integer,
// %q a text in double quotes with backslash escapes, %% a percent sign.
// A verb without a value is written "%!s(MISSING)", as the formats' authors
// would see it elsewhere.
std::string Format(std::string_view format, std::initializer_list<Arg> args);

}  // namespace navri::locale
