#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.h"
#include "provider/provider.h"
#include "store/pq.h"
#include "store/store.h"

namespace navri::store::testing {

using namespace std::chrono_literals;

// One exchange as an agent run leaves it: request, tool call, tool result,
// answer. The call's arguments are odd on purpose (key order, spacing) to
// show they come back byte for byte.
inline std::vector<provider::Message> Exchange(int i, size_t result_bytes = 200) {
  std::string n = std::to_string(i);
  return {
      {.Role = provider::kRoleUser, .Content = "request " + n},
      {.Role = provider::kRoleAssistant,
       .Content = "",
       .Reasoning = "thinking " + n,
       .ToolCalls = {{.ID = "call_" + n, .Name = "read", .Arguments = "{\"path\": \"f" + n + ".txt\",\"a\":1}"}}},
      {.Role = provider::kRoleTool, .Content = std::string(result_bytes, 'x') + n, .ToolCallID = "call_" + n},
      {.Role = provider::kRoleAssistant, .Content = "answer " + n},
  };
}

inline std::vector<provider::Message> Contents(const Conversation& c) {
  std::vector<provider::Message> out;
  for (const auto& m : c.Messages) out.push_back(m.Message);
  return out;
}

// The outcome of an operation without its value, to check several alike.
template <class T>
Result<void> Done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The server scripts/test starts; tests that need it skip without it.
inline std::optional<std::string> PostgresURL() { return Env("NAVRI_TEST_POSTGRES_URL"); }

// A database of its own on the test server for one test, dropped after.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(std::string admin_url) : admin_url_(std::move(admin_url)) {
    name_ = "navri_t_" + *random::Hex(6);
    Admin("CREATE DATABASE " + name_);
    url_ = admin_url_.substr(0, admin_url_.rfind('/') + 1) + name_;
  }
  ~ScratchDatabase() { Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

  const std::string& url() const { return url_; }

  // Runs sql on this database.
  Result<pq::Rows> Exec(const std::string& sql) {
    auto c = pq::Conn::Connect(Context::Background(), url_, 10s);
    if (!c) return Fail(c.error());
    return (*c)->Exec(Context::Background(), sql.c_str());
  }

 private:
  void Admin(const std::string& sql) {
    auto c = pq::Conn::Connect(Context::Background(), admin_url_, 10s);
    ASSERT_TRUE(c) << c.error().Message();
    auto r = (*c)->Exec(Context::Background(), sql.c_str());
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::string admin_url_, name_, url_;
};

// Reads a child's output line by line, with a time limit per line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line starting with prefix (other lines are skipped); nullopt
  // at end of output or after timeout.
  std::optional<std::string> Next(std::string_view prefix, Duration timeout = 60s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      while (auto line = Pop()) {
        if (line->starts_with(prefix)) return line->substr(prefix.size());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::optional<std::string> Pop() {
    size_t nl = pending_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }

  int fd_;
  std::string pending_;
};

}  // namespace navri::store::testing
