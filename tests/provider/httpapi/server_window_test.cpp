/*
 * Tests how the context window a model server really runs with is read from each kind of server's
 * answer, and how ProbeServerWindow tries the candidate routes in turn. The parser cases give a
 * raw body to one reader each and expect 0 for any body that does not yield a positive window for
 * the model asked about. The probe cases run against a FakeModelServer with a short limit on each
 * request.
 */
#include "provider/httpapi/server_window.h"

#include <gtest/gtest.h>

#include "support/fake_model_server.h"

namespace navri::provider::httpapi {
namespace {

// Each server's answer read for the model asked about; answers for another
// model, without the field, or not JSON give 0.
TEST(ServerWindowTest, ReadsEachServersAnswer) {
  // Each row holds a reader and a body; the lambdas bind the model name that the vLLM, LM Studio
  // and Ollama readers need.
  struct Case {
    const char* name;
    std::function<int64_t(std::string_view)> read;
    std::string body;
    int64_t want;
  } cases[] = {
      {"props per slot", WindowFromProps, R"({"n_ctx":32768,"default_generation_settings":{"n_ctx":8192}})", 8192},
      {"props top level", WindowFromProps, R"({"n_ctx":4096})", 4096},
      {"props without", WindowFromProps, R"({"total_slots":1})", 0},
      {"props not JSON", WindowFromProps, "<html>", 0},
      {"vllm by id", [](auto b) { return WindowFromVLLMModels(b, "m"); },
       R"({"data":[{"id":"x","max_model_len":1},{"id":"m","max_model_len":16384}]})", 16384},
      {"vllm another model only", [](auto b) { return WindowFromVLLMModels(b, "m"); },
       R"({"data":[{"id":"x","max_model_len":1},{"id":"y","max_model_len":2}]})", 0},
      {"vllm the one model served", [](auto b) { return WindowFromVLLMModels(b, "m"); },
       R"({"data":[{"id":"served-name","max_model_len":40960}]})", 40960},
      {"llama.cpp's model list says nothing", [](auto b) { return WindowFromVLLMModels(b, "m"); },
       R"({"data":[{"id":"m","meta":{"n_ctx_train":131072}}]})", 0},
      {"lm studio not loaded", [](auto b) { return WindowFromLMStudioModels(b, "m"); },
       R"({"data":[{"id":"m","state":"not-loaded","max_context_length":32768}]})", 0},
      {"lm studio loaded", [](auto b) { return WindowFromLMStudioModels(b, "m"); },
       R"({"data":[{"id":"m","state":"loaded","loaded_context_length":4096}]})", 4096},
      {"ollama ps by name", [](auto b) { return WindowFromOllamaPs(b, "qwen3:8b"); },
       R"({"models":[{"name":"qwen3:8b","model":"qwen3:8b","context_length":8192}]})", 8192},
      {"ollama ps nothing loaded", [](auto b) { return WindowFromOllamaPs(b, "qwen3:8b"); }, R"({"models":[]})", 0},
      {"ollama show num_ctx", WindowFromOllamaShow, R"({"parameters":"stop \"<|im_end|>\"\nnum_ctx    16384"})", 16384},
      {"ollama show default", WindowFromOllamaShow, R"({"parameters":"temperature 0.6"})", 0},
      {"negative", WindowFromProps, R"({"n_ctx":-1})", 0},
  };
  // Cases of note: /props prefers the per-slot n_ctx (8192) over the top-level one (32768); a vLLM
  // list holding a single model is used whatever its id; n_ctx_train under meta is not a window;
  // LM Studio counts only a loaded model's loaded_context_length; Ollama show reads num_ctx out of
  // the parameters text.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.want) << c.name;
  // ServerRoot drops a trailing /v1, with or without the final slash, and leaves any other path,
  // such as /api, in place.
  EXPECT_EQ(ServerRoot("http://h:8080/v1"), "http://h:8080");
  EXPECT_EQ(ServerRoot("http://h:8080/v1/"), "http://h:8080");
  EXPECT_EQ(ServerRoot("http://h/api"), "http://h/api");
}

// A server that answers none of the routes, or hangs on one, is passed over
// within the limit of each request.
TEST(ServerWindowTest, ProbePassesOverSilentAndHungEndpoints) {
  testsupport::FakeModelServer server;
  testsupport::Reply hung = testsupport::JSONReply("{}");
  // With HeadDelay set to kForever, the reply headers are never sent, so only the per-request
  // limit can end the /props probe.
  hung.HeadDelay = testsupport::kForever;
  server.Queue("GET", "/props", hung);
  server.Queue("GET", "/api/ps", testsupport::JSONReply(R"({"models":[{"name":"m","context_length":2048}]})"));
  Settings s = MakeSettings(server.BaseURL(), {WithModel("m")});
  // Each probe request gets 200 ms; after the hung /props request times out, the probe moves on
  // and finds the window in /api/ps.
  ServerWindow w = ProbeServerWindow(Context::Background(), s, std::chrono::milliseconds(200));
  EXPECT_EQ(w.Tokens, 2048);
  // Source records which route gave the answer.
  EXPECT_EQ(w.Source, "Ollama /api/ps");

  testsupport::FakeModelServer silent;
  ServerWindow none = ProbeServerWindow(Context::Background(), MakeSettings(silent.BaseURL(), {}),
                                        std::chrono::milliseconds(200));
  EXPECT_EQ(none.Tokens, 0);
  // A server with nothing queued gets five requests, after which the probe reports 0 tokens.
  EXPECT_EQ(silent.RequestCount(), 5u);
}

}  // namespace
}  // namespace navri::provider::httpapi
