#include "cmd/navri/sessions.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "base/dirs.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/navri/actions.h"
#include "provider/message_json.h"
#include "store/store.h"
#include "store/time.h"

namespace navri::cmd {

using namespace std::chrono_literals;

struct SessionsCommand::Parts {
  CLI::App* cmd = nullptr;
  CLI::App* list = nullptr;
  CLI::App* show = nullptr;
  CLI::App* del = nullptr;
  CLI::App* prune = nullptr;
  std::string location = "sqlite";
  bool all = false;
  std::string origin;
  int64_t limit = 50;
  std::string id;
  bool json = false;
  std::string older_than;
};

namespace {


std::string LocalTime(store::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Where a conversation started: below the project as a relative path, else whole.
std::string FolderText(const store::SessionInfo& s, bool all) {
  const std::string& folder = s.Folder.empty() ? s.Project : s.Folder;
  if (all || folder == s.Project || !folder.starts_with(s.Project + "/")) return folder;
  return folder.substr(s.Project.size() + 1);
}

std::string ListText(const store::SessionPage& page, bool all, const std::string& project) {
  if (page.Sessions.empty()) {
    return all ? "no saved conversations\n" : fmt::format("no saved conversations in {}\n", project);
  }
  auto now = std::chrono::system_clock::now();
  size_t model_width = 5;
  for (const auto& s : page.Sessions) model_width = std::max(model_width, s.Model.size());
  std::string out = fmt::format("{:<8}  {:<9}  {:>8}  {:>7}  {:<6}  {:<{}}  {}\n", "ID", "UPDATED", "MESSAGES", "SIZE",
                                "ORIGIN", "MODEL", model_width, all ? "TITLE (FOLDER)" : "TITLE");
  for (const auto& s : page.Sessions) {
    std::string title = s.Title.empty() ? "(no request yet)" : s.Title;
    std::string folder = FolderText(s, all);
    if (all || folder != s.Project) title += fmt::format(" ({})", folder);
    out += fmt::format("{:<8}  {:<9}  {:>8}  {:>7}  {:<6}  {:<{}}  {}\n", s.ID.substr(0, 8),
                       store::AgeText(s.UpdatedAt, now), s.MessageCount, store::SizeText(s.Bytes), s.Origin, s.Model,
                       model_width, title);
  }
  if (page.Total > static_cast<int64_t>(page.Sessions.size())) {
    out += fmt::format("({} of {} shown; --limit to see more)\n", page.Sessions.size(), page.Total);
  }
  return out;
}

// The tool name of each call, so a result can say which tool it came from.
std::string ToolName(const std::vector<store::StoredMessage>& ms, const std::string& call_id) {
  for (const auto& m : ms) {
    for (const auto& c : m.Message.ToolCalls) {
      if (c.ID == call_id) return c.Name;
    }
  }
  return "tool";
}

std::string ShowText(const store::Conversation& c) {
  const auto& i = c.Info;
  std::string out = fmt::format("id        {}\ntitle     {}\nmodel     {}\nproject   {}\nfolder    {}\ncreated   {}\n"
                                "updated   {} ({})\nmessages  {} ({})\n",
                                i.ID, i.Title, i.Model, i.Project, i.Folder.empty() ? i.Project : i.Folder, LocalTime(i.CreatedAt), LocalTime(i.UpdatedAt),
                                store::AgeText(i.UpdatedAt, std::chrono::system_clock::now()), i.MessageCount,
                                store::SizeText(i.Bytes));
  for (const auto& sm : c.Messages) {
    const auto& m = sm.Message;
    if (m.Role == provider::kRoleTool) {
      out += fmt::format("\n[{} result]\n", ToolName(c.Messages, m.ToolCallID));
    } else {
      out += fmt::format("\n[{}]\n", m.Role);
    }
    if (!m.Content.empty()) out += m.Content + (m.Content.ends_with('\n') ? "" : "\n");
    for (const auto& call : m.ToolCalls) out += fmt::format("-> {} {}\n", call.Name, call.Arguments);
  }
  return out;
}

std::string ShowJSON(const store::Conversation& c) {
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : c.Messages) messages.push_back(provider::ToJSON(m.Message));
  OrderedJson j{{"id", c.Info.ID},
                {"title", c.Info.Title},
                {"model", c.Info.Model},
                {"project", c.Info.Project},
                {"folder", c.Info.Folder.empty() ? c.Info.Project : c.Info.Folder},
                {"created_at", store::UTCText(c.Info.CreatedAt)},
                {"updated_at", store::UTCText(c.Info.UpdatedAt)},
                {"messages", std::move(messages)}};
  return DumpJSON(j, JsonStyle{.indent = 2}) + "\n";
}

Result<std::unique_ptr<store::Store>> OpenStore(const Context& ctx, const std::string& setting) {
  auto loc = store::ParseLocation(setting, store::DefaultDatabasePath());
  if (!loc) return Fail(loc.error());
  if (loc->kind == store::Location::Kind::kNone) {
    return Fail(Error("the session store is off (session-store none): nothing is saved"));
  }
  return store::Open(ctx, *loc, [](const std::string& warning) {
    std::fprintf(stderr, "navri: %s\n", url::MaskSecrets(warning).c_str());
  });
}

}  // namespace

Result<Duration> ParseAge(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  Duration d{0};
  if (s.ends_with('d') || s.ends_with('w')) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size() - 1, n);
    if (ec != std::errc() || end != s.data() + s.size() - 1 || n > 100000) {
      return Fail(Errorf("invalid age {}: want a number of days (30d) or weeks (2w)", text::Quote(s)));
    }
    d = std::chrono::hours(24 * n * (s.ends_with('w') ? 7 : 1));
  } else {
    auto parsed = text::ParseDuration(s);
    if (!parsed) return Fail(Errorf("invalid age {}: want 30d, 2w or a duration such as 12h", text::Quote(s)));
    d = *parsed;
  }
  if (d <= Duration{0}) return Fail(Errorf("invalid age {}: must be more than zero", text::Quote(s)));
  return d;
}

SessionsCommand::SessionsCommand(CLI::App& app) : p_(std::make_unique<Parts>()) {
  p_->cmd = app.add_subcommand("sessions", "list, show, delete and prune saved conversations");
  // The program's help printer is for the whole program; this command
  // explains its own usage.
  p_->cmd->formatter(std::make_shared<CLI::Formatter>());
  p_->cmd->require_subcommand(0, 1);
  p_->cmd->add_option("--session-store", p_->location, "where conversations are kept: sqlite, sqlite:<path>, "
                                                       "postgres://..., none")
      ->envname("NAVRI_SESSION_STORE")
      ->default_str("sqlite");
  p_->list = p_->cmd->add_subcommand("list", "the conversations of this project, newest first");
  p_->list->add_flag("--all", p_->all, "conversations of every folder");
  p_->list->add_option("--limit", p_->limit, "how many to show (0 for all)")->default_str("50");
  p_->list->add_option("--origin", p_->origin, "only those held in: chat, run or api");
  p_->show = p_->cmd->add_subcommand("show", "one conversation's messages");
  p_->show->add_option("id", p_->id, "session id or a unique prefix of one")->required();
  p_->show->add_flag("--json", p_->json, "as JSON");
  p_->del = p_->cmd->add_subcommand("delete", "delete one conversation");
  p_->del->add_option("id", p_->id, "session id or a unique prefix of one")->required();
  p_->prune = p_->cmd->add_subcommand("prune", "delete conversations not updated for a while");
  p_->prune->add_option("--older-than", p_->older_than, "age such as 30d, 2w or 12h")->required();
}

SessionsCommand::~SessionsCommand() = default;

bool SessionsCommand::Parsed() const { return p_->cmd->parsed(); }

bool SessionsCommand::StoreGiven() const { return p_->cmd->get_option("--session-store")->count() > 0; }

Result<void> SessionsCommand::Run(const Context& ctx, int out_fd, const std::string& settings_store) const {
  if (p_->cmd->get_subcommands().empty()) {
    return Fail(Usage(Error("sessions needs one of: list, show <id>, delete <id>, prune --older-than <age>"), "sessions"));
  }
  if (!p_->origin.empty() && p_->origin != store::kOriginChat && p_->origin != store::kOriginRun &&
      p_->origin != store::kOriginAPI) {
    return Fail(Usage(Errorf("--origin: expected chat, run or api, got {}", text::Quote(p_->origin)), "sessions"));
  }
  std::optional<Duration> age;
  if (p_->prune->parsed()) {
    auto a = ParseAge(p_->older_than);
    if (!a) return Fail(Usage(a.error().Wrap("--older-than"), "sessions"));
    age = *a;
  }
  auto s = OpenStore(ctx, StoreGiven() ? p_->location : settings_store);
  if (!s) return Fail(s.error());
  store::Store& st = **s;
  std::string out;
  if (p_->list->parsed()) {
    std::string project = p_->all ? std::string() : ProjectRoot(WorkingDir());
    auto page = st.List(ctx, store::ListOptions{.Project = project, .Origin = p_->origin, .Limit = p_->limit});
    if (!page) return Fail(page.error());
    out = ListText(*page, p_->all, project);
  } else if (age) {
    auto n = st.Prune(ctx, std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::seconds>(*age));
    if (!n) return Fail(n.error());
    out = fmt::format("deleted {} conversation{} not updated for {}\n", *n, *n == 1 ? "" : "s",
                      text::TrimSpace(p_->older_than));
  } else {
    auto id = store::ResolveID(ctx, st, p_->id);
    if (!id) return Fail(id.error());
    if (p_->del->parsed()) {
      auto held = st.TryLock(ctx, *id);
      if (!held) return Fail(held.error());
      if (!*held) return Fail(Errorf("conversation {} is in use by a running navri: not deleted", *id));
      if (auto r = st.Delete(ctx, *id); !r) return Fail(r.error());
      out = fmt::format("deleted conversation {}\n", *id);
    } else {
      auto c = st.Load(ctx, *id);
      if (!c) return Fail(c.error());
      out = p_->json ? ShowJSON(*c) : ShowText(*c);
    }
  }
  return file::WriteAll(out_fd, out);
}

}  // namespace navri::cmd
