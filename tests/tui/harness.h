#pragma once

// Drives the application model directly: messages in, printed lines, state
// and view out. Agent runs are real (a scripted provider, a simple memory,
// tools that record their calls); the model's background commands are run
// by the driver as the program would run them.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "base/text.h"
#include "locale/locale.h"
#include "mcp/manager.h"
#include "model/model.h"
#include "support/fake_tool.h"
#include "support/memory_double.h"
#include "support/scripted_provider.h"
#include "term/width.h"
#include "tokenizer/tokenizer.h"
#include "tool/ask/ask.h"
#include "tool/exec/exec.h"
#include "tui/app_internal.h"

namespace navri::tui::test {

using namespace std::chrono_literals;

class ListingProvider : public testing::ScriptedProvider, public provider::ModelLister {
 public:
  Result<std::vector<provider::ModelInfo>> ListModels(const Context&) override {
    std::lock_guard lock(mu);
    ++calls;
    if (err) return Fail(err);
    std::vector<provider::ModelInfo> out;
    for (const auto& id : ids) out.push_back({id});
    return out;
  }
  std::mutex mu;
  std::vector<std::string> ids;
  Error err;
  int calls = 0;
};

inline std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  for (auto l : text::Split(s, "\n")) out.emplace_back(l);
  return out;
}

// Runs the model's commands: prints are collected (escape sequences
// removed in printed, kept in raw), messages are handed back to Update,
// background tasks wait until Drain runs them.
class Driver {
 public:
  explicit Driver(Model& m) : m_(m) {}

  void Apply(const term::Msg& msg) {
    Collect(m_.Update(msg));
    while (!msgs_.empty()) {
      term::Msg next = std::move(msgs_.front());
      msgs_.pop_front();
      Collect(m_.Update(next));
    }
  }
  void Init() { Collect(m_.Init()); }
  void Key(std::string_view name) { Apply(term::ParseKey(name)); }
  void Type(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      text::Rune r = text::DecodeRune(s, i);
      std::string ch(s.substr(i, r.size));
      i += r.size;
      if (ch == " ") {
        Apply(term::Key{.Type = term::KeyType::Space, .Text = " "});
      } else {
        Apply(term::Key{.Type = term::KeyType::Runes, .Text = ch});
      }
    }
  }
  void Submit(std::string_view s) {
    Type(s);
    Key("enter");
  }
  // A slash command typed and sent: Esc first closes the command list, whose
  // Enter would only fill in the name.
  void Command(std::string_view s) {
    Type(s);
    if (m_.CommandPalette().IsVisible() && !m_.CommandPalette().IsArgMode()) Key("esc");
    Key("enter");
  }
  // Runs the waiting tasks (listeners, the model check) until none is left:
  // the run ended, or a prompt waits for keys.
  void Drain() {
    while (!tasks_.empty()) {
      term::Cmd t = tasks_.front();
      tasks_.pop_front();
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      term::Msg r = t.Run(ctx);
      ASSERT_FALSE(ctx.Done()) << "a background task did not finish";
      if (!r.Empty()) Apply(r);
    }
  }
  // Runs the oldest waiting task once; false when there is none.
  bool RunNext() {
    if (tasks_.empty()) return false;
    term::Cmd t = tasks_.front();
    tasks_.pop_front();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    term::Msg r = t.Run(ctx);
    if (!r.Empty()) Apply(r);
    return true;
  }
  // Forgets the waiting tasks (a test that feeds run messages itself).
  void DropTasks() { tasks_.clear(); }
  size_t PendingTasks() const { return tasks_.size(); }

  std::vector<std::string> TakePrinted() {
    raw_.clear();
    return std::exchange(printed_, {});
  }
  const std::vector<std::string>& printed() const { return printed_; }
  const std::vector<std::string>& raw() const { return raw_; }
  bool quit() const { return quit_; }
  bool cleared() const { return cleared_; }

 private:
  void Collect(const term::Cmd& c) {
    switch (c.kind()) {
      case term::Cmd::Kind::Print:
        raw_.push_back(c.text());
        printed_.push_back(term::StripAnsi(c.text()));
        break;
      case term::Cmd::Kind::Clear: cleared_ = true; break;
      case term::Cmd::Kind::Quit: quit_ = true; break;
      case term::Cmd::Kind::Message: msgs_.push_back(c.message()); break;
      case term::Cmd::Kind::Task: tasks_.push_back(c); break;
      case term::Cmd::Kind::Batch:
        for (const term::Cmd& ch : c.children()) Collect(ch);
        break;
      case term::Cmd::Kind::Tick:
      case term::Cmd::Kind::None: break;
    }
  }

  Model& m_;
  std::deque<term::Msg> msgs_;
  std::deque<term::Cmd> tasks_;
  std::vector<std::string> printed_;
  std::vector<std::string> raw_;
  bool quit_ = false;
  bool cleared_ = false;
};

struct Options {
  bool lister = true;
  bool debug = false;
  int maxIterations = 50;
  std::vector<std::string> servers;  // configured MCP servers (commands that do not exist)
  mcp::Config mcpConfig;             // used when servers is empty
  std::string modelName = "openai/gpt-oss-20b";
  int width = 100;
  std::shared_ptr<provider::Provider> agentProvider;  // instead of the scripted one
  std::shared_ptr<provider::Provider> appProvider;    // the application's (model check, /model); default: scripted
  Duration runIdleWait = 10s;
  std::string lang = "en";
};

// One application with its parts.
class Harness {
 public:
  explicit Harness(Options o = {}) : tok_(*tokenizer::New("o200k_base")) {
    locale::Set(o.lang);
    if (o.lister) {
      listing = std::make_shared<ListingProvider>();
      prov = listing;
    } else {
      prov = std::make_shared<testing::ScriptedProvider>();
    }
    reg = std::make_shared<tool::Registry>();
    ask = tool::ask::New();
    (void)reg->Register(ask);
    for (auto* t : {&read, &write, &exec}) {
      std::string name = t == &read ? "read" : t == &write ? "write" : "exec";
      bool confirm = t != &read;
      // Labelled "<name> <path or command>"; answers "done <calls so far>". The
      // exec stand-in asks and previews as the real one does.
      testing::FakeTool::Traits traits{.read_only = !confirm, .confirm = confirm,
                                       .label_key = name == "exec" ? "command" : "path"};
      if (name == "exec") {
        auto real = tool::exec::New();
        traits.needs_confirm = [real](std::string_view args) { return real->NeedsConfirm(args); };
        traits.preview = [real](std::string_view args) { return real->Preview(args); };
      }
      *t = std::make_shared<testing::FakeTool>(name, std::move(traits));
      (void)reg->Register(*t);
    }
    mem = std::make_shared<testing::MemoryDouble>();
    agent::AgentConfig cfg{.ContextSize = 8192, .MaxIterations = o.maxIterations, .StaleRunsThreshold = 3,
                           .PlanMaxTokens = 1024, .DisableTaskRouting = true,
                           // The working context in the system text: the last user message is what was typed.
                           .PromptLayout = agent::PromptLayout::kSystem};
    std::shared_ptr<provider::Provider> run_provider = o.agentProvider ? o.agentProvider : prov;
    ag = std::make_shared<agent::Agent>(cfg, tok_, reg, log::Discard(), "system", run_provider,
                                        model::Match(o.modelName));
    mcp::Config mc = o.mcpConfig;
    for (const auto& s : o.servers) mc.MCPServers[s] = mcp::ServerConfig{.Command = "/nonexistent/" + s};
    mgr = mcp::NewManager(std::move(mc), log::Discard());
    Deps d;
    d.tok = &tok_;
    d.debug = o.debug;
    d.agent = ag;
    d.mem = mem;
    d.mcpMgr = mgr.get();
    d.registry = reg;
    d.runIdleWait = o.runIdleWait;
    d.contextSize = 8192;
    active = std::make_shared<bootstrap::ActiveModel>(o.modelName, o.appProvider ? o.appProvider : prov,
                                                      [this](const std::string& name) {
                                                        created.push_back(name);
                                                        return prov;
                                                      });
    active->AddOnSwitch([this](const std::string& name, const model::ModelPtr&) { switched.push_back(name); });
    d.model = active;
    m = std::make_unique<Model>(std::move(d));
    drv = std::make_unique<Driver>(*m);
    if (o.width > 0) drv->Apply(term::WindowSizeMsg{o.width, 30});
  }
  ~Harness() {
    drv.reset();
    m.reset();
    if (mgr) mgr->Close();
  }

  testing::ScriptedProvider& script() { return *prov; }
  // The text the renderer makes of a Markdown block, as printed.
  std::string Rendered(std::string_view md) const {
    std::string s = term::StripAnsi(m->renderer().Apply(md));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string View() const { return term::StripAnsi(m->View()); }

  std::shared_ptr<ListingProvider> listing;
  std::shared_ptr<testing::ScriptedProvider> prov;
  std::shared_ptr<tool::Registry> reg;
  std::shared_ptr<tool::ask::AskTool> ask;
  std::shared_ptr<testing::FakeTool> read, write, exec;
  std::shared_ptr<testing::MemoryDouble> mem;
  std::shared_ptr<agent::Agent> ag;
  std::unique_ptr<mcp::Manager> mgr;
  std::shared_ptr<bootstrap::ActiveModel> active;  // the application's model
  std::vector<std::string> created, switched;
  std::unique_ptr<Model> m;
  std::unique_ptr<Driver> drv;

 private:
  tokenizer::Tokenizer tok_;
};

}  // namespace navri::tui::test
