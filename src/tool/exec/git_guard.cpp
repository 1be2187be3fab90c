#include "tool/exec/git_guard.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/subprocess.h"
#include "base/text.h"

namespace navri::tool::exec {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Settings that start programs, switched off (or back to the program git
// itself would pick), and no transport at all: nothing auto-approved talks
// to a remote.
const Pairs kFixed = {
    {"core.fsmonitor", "false"},   {"core.hooksPath", "/dev/null"}, {"core.pager", "cat"},
    {"core.sshCommand", "ssh"},    {"core.askPass", ""},            {"core.alternateRefsCommand", ""},
    {"credential.helper", ""},     {"protocol.allow", "never"},     {"log.showSignature", "false"},
    {"gpg.program", "gpg"},        {"gpg.openpgp.program", "gpg"},  {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"}, {"gc.auto", "0"},            {"maintenance.auto", "false"},
};

const std::vector<std::pair<std::string, std::string>> kPlain = {
    {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},             {"GIT_TERMINAL_PROMPT", "0"},
};

// Sets KEY=value in env, replacing every earlier entry of KEY.
void SetVar(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  std::erase_if(env, [&](const std::string& e) { return e.size() > key.size() && e.starts_with(key) && e[key.size()] == '='; });
  env.push_back(key + "=" + value);
}

std::string GetVar(const std::vector<std::string>& env, const std::string& key) {
  std::string found;
  for (const auto& e : env) {
    if (e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=') found = e.substr(key.size() + 1);
  }
  return found;
}

// Appends pairs to the GIT_CONFIG_COUNT settings already in env; like -c,
// they override every configuration file.
void AddConfig(std::vector<std::string>& env, const Pairs& pairs) {
  std::string count_text = GetVar(env, "GIT_CONFIG_COUNT");
  size_t count = 0;
  auto [ptr, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (ec != std::errc() || ptr != count_text.data() + count_text.size()) count = 0;
  for (const auto& [key, value] : pairs) {
    SetVar(env, "GIT_CONFIG_KEY_" + std::to_string(count), key);
    SetVar(env, "GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  }
  SetVar(env, "GIT_CONFIG_COUNT", std::to_string(count));
}

// The filter and textconv drivers the repository's own configuration (and
// what it includes) defines, each overridden: no clean, smudge or process
// program, and cat in place of a textconv program.
Pairs RepositoryDrivers(const Context& ctx, const std::vector<std::string>& env, const std::string& dir) {
  process::Options opts;
  opts.argv = {"git", "config", "-z", "--show-scope", "--name-only", "--get-regexp",
               R"(^(filter|diff)\..+\.(clean|smudge|process|textconv)$)"};
  opts.env = env;
  opts.dir = dir;
  opts.timeout = std::chrono::seconds(10);
  opts.max_output = 1 << 20;
  auto run = process::Run(ctx, opts);
  Pairs out;
  if (!run || run->exit_code != 0) return out;  // no git, no repository, or no driver
  std::vector<std::string_view> fields = text::Split(run->out, std::string_view("\0", 1));
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view scope = fields[i], key = fields[i + 1];
    if (scope != "local" && scope != "worktree") continue;  // the user's own files are theirs
    out.emplace_back(std::string(key), key.ends_with(".textconv") ? "cat" : "");
  }
  return out;
}

}  // namespace

std::vector<std::string> GitHardenedEnv(const Context& ctx, std::vector<std::string> env, const std::string& dir) {
  for (const auto& [key, value] : kPlain) SetVar(env, key, value);
  AddConfig(env, kFixed);
  AddConfig(env, RepositoryDrivers(ctx, env, dir));
  return env;
}

}  // namespace navri::tool::exec
