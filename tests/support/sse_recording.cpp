#include "support/sse_recording.h"

#include <fmt/format.h>

#include <array>
#include <random>
#include <string_view>

#include "base/json.h"

namespace navri::testsupport {

namespace {

constexpr std::array<std::string_view, 40> kWords = {
    "the",   "file",    "function", "returns", "an",     "error",  "when",    "input", "is",     "empty",
    "we",    "should",  "check",    "first",   "then",   "read",   "config", "and",   "write",  "tests",
    "файл",  "функция", "ошибка",   "сначала", "затем",  "проверим", "код",  "тест",  "модуль", "данные",
    "`main`", "**note**", "42",     "x",       "<b>",    "a < b",  "λ",       "🙂",    "path/to/src.cpp", "—"};

class Writer {
 public:
  explicit Writer(Recording kind) : kind_(kind) {}

  void Event(const Json& delta, const char* finish = nullptr) {
    Json choice = {{"index", 0}, {"delta", delta}, {"logprobs", nullptr}};
    choice["finish_reason"] = finish ? Json(finish) : Json(nullptr);
    Json chunk = {{"id", "chatcmpl-7f3a9c2e51b84d0a"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1718000000 + n_ / 50},
                  {"model", "openai/gpt-oss-20b"},
                  {"system_fingerprint", "fp_local"},
                  {"choices", Json::array({choice})}};
    out_ += "data: ";
    out_ += DumpJSON(chunk);
    out_ += "\n\n";
    ++n_;
  }

  // One answer: a stretch of reasoning, prose lines, sometimes a tool call.
  void Turn(std::mt19937& rng) {
    const bool tagged = kind_ == Recording::kTagged;
    if (tagged) Event({{"content", "<think>"}});
    for (int i = 0, n = 20 + static_cast<int>(rng() % 40); i < n; ++i) {
      std::string piece(kWords[rng() % 20]);
      piece.insert(piece.begin(), ' ');
      Event(tagged ? Json{{"content", piece}} : Json{{"reasoning_content", piece}});
    }
    if (tagged) Event({{"content", "</think>\n\n"}});
    for (int line = 0, lines = 3 + static_cast<int>(rng() % 8); line < lines; ++line) {
      for (int i = 0, n = 5 + static_cast<int>(rng() % 15); i < n; ++i) {
        std::string word(kWords[rng() % kWords.size()]);
        if (i > 0) word.insert(word.begin(), ' ');
        Event({{"content", word}});
      }
      Event({{"content", fmt::format(" ({})\n", rng() % 100000)}});
    }
    if (rng() % 3 == 0) {
      std::string args = fmt::format(R"({{"path":"src/module_{}.cpp","limit":{}}})", rng() % 1000, rng() % 500);
      if (tagged) {
        std::string call = R"({"name":"read","arguments":)" + args + "}";
        Event({{"content", "<tool_call>\n"}});
        for (size_t i = 0; i < call.size(); i += 7) Event({{"content", call.substr(i, 7)}});
        Event({{"content", "\n</tool_call>"}});
      } else {
        Json first = {{"index", 0}, {"id", fmt::format("call_{}", n_)}, {"type", "function"},
                      {"function", {{"name", "read"}, {"arguments", ""}}}};
        Event({{"tool_calls", Json::array({first})}});
        for (size_t i = 0; i < args.size(); i += 7) {
          Json frag = {{"index", 0}, {"function", {{"arguments", args.substr(i, 7)}}}};
          Event({{"tool_calls", Json::array({frag})}});
        }
      }
    }
  }

  std::string Finish() {
    Event(Json::object(), "stop");
    out_ += R"(data: {"id":"chatcmpl-7f3a9c2e51b84d0a","object":"chat.completion.chunk","choices":[],)"
            R"("usage":{"prompt_tokens":1200,"completion_tokens":900000,"total_tokens":901200}})"
            "\n\ndata: [DONE]\n\n";
    return std::move(out_);
  }

  size_t Size() const { return out_.size(); }

 private:
  Recording kind_;
  std::string out_;
  int64_t n_ = 0;
};

}  // namespace

std::string RecordedSSE(size_t bytes, Recording kind) {
  std::mt19937 rng(20240601);
  Writer w(kind);
  while (w.Size() < bytes) w.Turn(rng);
  return w.Finish();
}

}  // namespace navri::testsupport
