#include "service/http_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "support/log_capture.h"
#include "support/raw_client.h"

namespace navri::service {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

// Long requests block until the test opens the gate; each reports its start.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;

  void Wait() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitStarted(int n, Duration d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return started >= n; });
  }
  int Started() {
    std::lock_guard lock(mu);
    return started;
  }
};

HttpServer::Routes GatedRoutes(Gate& gate) {
  return HttpServer::Routes{
      .serve =
          [&gate](const Context&, const handler::Request& req) {
            if (req.Method == "POST") gate.Wait();
            return handler::WriteJSON(200, Json{{"ok", req.Target}});
          },
      .is_long = [](const handler::Request& req) { return req.Method == "POST"; },
      .refuse = &handler::Router::Refuse,
  };
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServer::Routes routes, HttpServer::Options opts) {
    server_ = std::make_unique<HttpServer>(std::move(routes), logs_.Logger(), opts);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->Start());
  }
  std::string URL(std::string path) const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + path; }

  // Posts on a task of its own; the status lands in *status (-1: no answer).
  std::thread Post(std::string path, int* status, Duration timeout = 10s) {
    return std::thread([this, path, status, timeout] {
      auto r = http::Client().Do(Context::Background(),
                                 {.method = "POST", .url = URL(path), .body = "{}", .timeout = timeout});
      *status = r ? r->status : -1;
    });
  }

  testing::LogCapture logs_;
  std::unique_ptr<HttpServer> server_;
};

// Two runs at once, two waiting, the fifth refused at once; a waiting client
// that leaves gives its place to the next; the waiting ones run in turn.
TEST_F(HttpServerTest, RunsBeyondTheCapWaitThenGet503) {
  Gate gate;
  Start(GatedRoutes(gate), {.max_runs = 2, .max_queued = 2});
  int s[6] = {0, 0, 0, 0, 0, 0};
  std::vector<std::thread> clients;
  clients.push_back(Post("/1", &s[0]));
  clients.push_back(Post("/2", &s[1]));
  ASSERT_TRUE(gate.WaitStarted(2, 5s));
  clients.push_back(Post("/3", &s[2], 600ms));  // waits, then gives up
  clients.push_back(Post("/4", &s[3]));
  std::this_thread::sleep_for(300ms);
  auto busy = http::Client().Do(Context::Background(), {.method = "POST", .url = URL("/5"), .timeout = 5s});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "{\"error\":\"server busy: 2 chats running and 2 waiting; try again later\"}\n");

  clients[2].join();
  EXPECT_EQ(s[2], -1);
  std::this_thread::sleep_for(200ms);  // the server notices the hang-up
  clients.push_back(Post("/6", &s[5]));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gate.Started(), 2);
  gate.Open();
  for (auto& c : clients) {
    if (c.joinable()) c.join();
  }
  EXPECT_EQ(s[0], 200);
  EXPECT_EQ(s[1], 200);
  EXPECT_EQ(s[3], 200);
  EXPECT_EQ(s[5], 200);
  EXPECT_EQ(gate.Started(), 4);  // the one that left never ran
  EXPECT_TRUE(server_->Shutdown(5s));
}

// A run that ignores its cancellation holds shutdown up only a bounded time.
TEST_F(HttpServerTest, ShutdownGivesUpOnRunsThatIgnoreCancellation) {
  std::atomic<bool> release{false}, ended{false};
  Start(HttpServer::Routes{
            .serve =
                [&](const Context&, const handler::Request&) {
                  while (!release) std::this_thread::sleep_for(10ms);
                  ended = true;
                  return handler::WriteJSON(200, Json::object());
                },
            .is_long = [](const handler::Request&) { return true; },
            .refuse = &handler::Router::Refuse,
        },
        {.cancel_grace = 300ms});
  int status = 0;
  std::thread client = Post("/", &status, 20s);
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  auto r = server_->Shutdown(100ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_LT(took, 3s);
  EXPECT_EQ(logs_.Count("chats still running after shutdown were left behind"), 1u);
  client.join();  // its connection was closed
  EXPECT_EQ(status, -1);
  EXPECT_LT(Clock::now() - start, 5s);
  release = true;
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

// Idle connections are closed after the idle time; at the connection cap
// further clients wait in the backlog until one closes.
TEST_F(HttpServerTest, IdleTimeoutAndConnectionCap) {
  Gate gate;
  Start(GatedRoutes(gate), {.idle_timeout = 400ms, .max_connections = 2});
  RawConn a(server_->Port()), b(server_->Port());
  ASSERT_TRUE(a.connected() && b.connected());
  std::this_thread::sleep_for(100ms);
  RawConn third(server_->Port());
  ASSERT_TRUE(third.connected());  // in the backlog
  third.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(third.Read(200ms), "");
  // The idle two are closed by the server, which frees the third.
  EXPECT_TRUE(a.Read(3s).empty());
  EXPECT_TRUE(a.closed());
  EXPECT_NE(third.Read(3s).find("HTTP/1.1 200 OK"), std::string::npos);
}

// A streamed answer goes out as it is written, with the keep-alive filler
// whenever nothing else went out for a while; the connection then serves on.
TEST_F(HttpServerTest, StreamedBodyGoesOutAsWritten) {
  Start(HttpServer::Routes{
            .serve =
                [](const Context&, const handler::Request& req) {
                  if (req.Method != "POST") return handler::WriteJSON(200, Json{{"ok", 1}});
                  handler::Response r;
                  http::SetHeader(r.Headers, "Content-Type", "text/event-stream");
                  r.KeepAlive = ": ka\n\n";
                  r.KeepAliveEvery = 150ms;
                  r.Stream = [](handler::BodyWriter& out) {
                    out.Write("data: first\n\n");
                    std::this_thread::sleep_for(700ms);
                    out.Write("data: last\n\n");
                  };
                  return r;
                },
            .is_long = [](const handler::Request& req) { return req.Method == "POST"; },
            .refuse = &handler::Router::Refuse,
        },
        {});
  RawConn c(server_->Port());
  c.Send("POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string first = c.Read(5s, "first");
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_EQ(first.find("last"), std::string::npos);  // the first event did not wait for the rest
  std::string all = c.Read(5s, "0\r\n\r\n");
  size_t a = all.find("data: first"), ka = all.find(": ka"), b = all.find("data: last");
  ASSERT_NE(b, std::string::npos) << all;
  EXPECT_LT(a, ka);
  EXPECT_LT(ka, b);
  c.Send("GET /h HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.Read(5s, "{\"ok\":1}").find("{\"ok\":1}"), std::string::npos);
}

// A client that hangs up mid-stream ends the run: its context is cancelled
// and the writer refuses further writes.
TEST_F(HttpServerTest, HangUpEndsAStream) {
  std::atomic<bool> cancelled{false};
  Start(HttpServer::Routes{
            .serve =
                [&](const Context& ctx, const handler::Request&) {
                  handler::Response r;
                  r.Stream = [&, ctx](handler::BodyWriter& out) {
                    for (int i = 0; i < 500 && !ctx.Done(); ++i) {
                      if (!out.Write("data: tick\n\n")) break;
                      std::this_thread::sleep_for(10ms);
                    }
                    cancelled = ctx.WaitFor(2s);
                  };
                  return r;
                },
            .is_long = [](const handler::Request&) { return true; },
            .refuse = &handler::Router::Refuse,
        },
        {});
  {
    RawConn c(server_->Port());
    c.Send("POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(c.Read(5s, "tick").find("tick"), std::string::npos);
  }
  for (int i = 0; i < 300 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(server_->Shutdown(5s));
}

}  // namespace
}  // namespace navri::service
