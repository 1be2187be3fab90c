#include "provider/httpapi/httpapi.h"

#include <re2/re2.h>

#include <charconv>
#include <memory>
#include <vector>

#include "base/text.h"

namespace navri::provider::httpapi {

namespace {

int64_t ToInt(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

// A wording that names both sizes; the groups are the input and the limit,
// or the limit and the input when limitFirst is set.
struct SizeWording {
  const char* pattern;
  bool limitFirst;
};

// vLLM, OpenAI, SGLang and LM Studio, in the words of their error messages.
constexpr SizeWording kSizeWordings[] = {
    {R"(maximum context length is (\d+) tokens\. However, you requested \d+ tokens \((\d+) in the messages)", true},
    {R"(maximum context length is (\d+) tokens\. However, you requested (\d+) tokens)", true},
    {R"(maximum context length is (\d+) tokens\. However, your messages resulted in (\d+) tokens)", true},
    {R"([Tt]he input \((\d+) tokens\) is longer than the model's context length \((\d+) tokens\))", false},
    {R"([Ii]nput length \((\d+) tokens\) exceeds the maximum allowed length \((\d+) tokens\))", false},
    {R"(maximum context length of (\d+) tokens\. You requested a total of \d+ tokens: (\d+) tokens from the input)",
     true},
    {R"(prompt \(total length (\d+)\) is too long to fit into the model \(context length (\d+)\))", false},
    {R"([Tt]rying to keep the first (\d+) tokens when context (?:the )?overflows\. However, the model is loaded with (?:a )?context length of only (\d+) tokens)",
     false},
    {R"([Ii]nput length (\d+) exceeds context length (\d+))", false},
};

// Wordings that report an overflow without the sizes (llama.cpp, Ollama,
// LM Studio's MLX engine, error codes of gateways).
constexpr const char* kOverflowWording =
    R"(exceeds the available context size|exceed_context_size_error|context_length_exceeded|)"
    R"((?:input|prompt) (?:length )?exceeds the context length|input exceeds context length|)"
    R"([Cc]ontext size has been exceeded|[Cc]ontext length exceeded|exceeds the context window)";

struct Sizes {
  int64_t input = 0, limit = 0;
};

// The two phrases of vLLM's wording, in either order, anywhere in the text.
std::optional<Sizes> VLLMPhrases(const re2::StringPiece& text) {
  static const RE2 input_re(R"(has (\d+) input tokens)");
  static const RE2 limit_re(R"(maximum context length is (\d+))");
  re2::StringPiece input, limit;
  if (!RE2::PartialMatch(text, input_re, &input) || !RE2::PartialMatch(text, limit_re, &limit)) return std::nullopt;
  Sizes s{ToInt({input.data(), input.size()}), ToInt({limit.data(), limit.size()})};
  if (s.input <= 0 || s.limit <= 0) return std::nullopt;
  return s;
}

std::optional<Sizes> SizesInText(std::string_view text) {
  re2::StringPiece t(text.data(), text.size());
  if (auto s = VLLMPhrases(t)) return s;
  static const std::vector<std::unique_ptr<RE2>> wordings = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const auto& w : kSizeWordings) out.push_back(std::make_unique<RE2>(w.pattern));
    return out;
  }();
  for (size_t i = 0; i < wordings.size(); ++i) {
    re2::StringPiece a, b;
    if (!RE2::PartialMatch(t, *wordings[i], &a, &b)) continue;
    int64_t first = ToInt({a.data(), a.size()}), second = ToInt({b.data(), b.size()});
    Sizes s = kSizeWordings[i].limitFirst ? Sizes{second, first} : Sizes{first, second};
    if (s.input > 0 && s.limit > 0) return s;
  }
  return std::nullopt;
}

bool OverflowWords(std::string_view text) {
  static const RE2 re(kOverflowWording);
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Reads a size member whether the server wrote it as a number or a text.
int64_t SizeMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) return ToInt(it->get_ref<const std::string&>());
  return 0;
}

// The overflow an error reports, from its structured members first (llama.cpp's
// n_prompt_tokens and n_ctx, error type and code), then from its words.
std::optional<Error> OverflowIn(const Json* error_object, std::string_view text, std::string_view message) {
  Sizes s;
  bool said = false;
  if (error_object != nullptr && error_object->is_object()) {
    s = {SizeMember(*error_object, "n_prompt_tokens"), SizeMember(*error_object, "n_ctx")};
    said = GetString(*error_object, "type") == "exceed_context_size_error" ||
           GetString(*error_object, "code") == "context_length_exceeded" || (s.input > 0 && s.limit > 0);
  }
  // The message first: in a body its words may be escaped as JSON.
  if (s.input <= 0 || s.limit <= 0) {
    auto found = SizesInText(message);
    if (!found && text != message) found = SizesInText(text);
    if (found) {
      s = *found;
      said = true;
    }
  }
  if (!said && !OverflowWords(message) && (text == message || !OverflowWords(text))) return std::nullopt;
  if (s.input > 0 && s.limit > 0) {
    // The server's own words ride along as the cause, for messages that quote them.
    auto node = std::make_shared<ContextOverflowError>(s.input, s.limit);
    node->cause = Error(std::string(message)).node();
    return Error(std::shared_ptr<const ErrorNode>(std::move(node)));
  }
  // Without the input size the input is taken to fill the window, so that
  // recovery shrinks the context rather than trusting a reply limit.
  if (s.limit > 0 && s.input <= 0) s.input = s.limit;
  return NewContextOverflowError(s.input, s.limit, message);
}

// The text of an error member: its "message", or the member itself.
std::string ErrorMessage(const Json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (e.is_object()) {
    if (auto m = e.find("message"); m != e.end() && m->is_string()) return m->get<std::string>();
    if (auto m = e.find("error"); m != e.end() && m->is_string()) return m->get<std::string>();
  }
  return DumpJSON(e);
}

// The error member of a payload: j["error"], or j itself for an error object.
const Json* ErrorMember(const Json& j) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find("error"); it != j.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>())) {
    return it->is_boolean() ? &j : &*it;
  }
  // Looked at for every chunk of a stream: no copy of the member.
  if (auto o = j.find("object"); o != j.end() && o->is_string() && o->get_ref<const std::string&>() == "error") {
    return &j;
  }
  return nullptr;
}

// A body that is one JSON document, possibly written as a single event.
Json ParseBody(std::string_view body) {
  std::string_view t = text::TrimSpace(body);
  for (std::string_view prefix : {"data:", "error:"}) {
    if (t.starts_with(prefix)) t = text::TrimSpace(t.substr(prefix.size()));
  }
  return Json::parse(t.begin(), t.end(), nullptr, false);
}

}  // namespace

Usage Usage::FromJSON(const Json& j) {
  Usage u{GetInt(j, "prompt_tokens"), GetInt(j, "completion_tokens"), GetInt(j, "total_tokens")};
  auto details = j.find("prompt_tokens_details");
  if (details != j.end() && details->is_object()) {
    if (auto c = details->find("cached_tokens"); c != details->end() && c->is_number_integer()) {
      u.CachedTokens = c->get<int64_t>();
      u.CacheKnown = true;
    }
  }
  return u;
}

std::optional<Usage> Usage::In(const Json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  auto u = chunk.find("usage");
  auto t = chunk.find("timings");
  const bool has_usage = u != chunk.end() && u->is_object();
  const bool has_timings = t != chunk.end() && t->is_object();
  if (!has_usage && !has_timings) return std::nullopt;
  Usage usage = has_usage ? FromJSON(*u) : Usage{};
  if (has_timings && !usage.CacheKnown && t->contains("cache_n")) {
    usage.CachedTokens = GetInt(*t, "cache_n");
    usage.CacheKnown = true;
    // Without a usage member the timings give the figures: the prompt is
    // the tokens computed and those taken from the cache.
    if (!has_usage) {
      usage.PromptTokens = GetInt(*t, "prompt_n") + usage.CachedTokens;
      usage.CompletionTokens = GetInt(*t, "predicted_n");
      usage.TotalTokens = usage.PromptTokens + usage.CompletionTokens;
    }
  }
  if (!has_usage && !usage.CacheKnown) return std::nullopt;
  return usage;
}

OrderedJson StreamOptions() { return OrderedJson{{"include_usage", true}}; }

Error ParseAPIError(int status, std::string_view body) {
  Json j = ParseBody(body);
  const Json* e = j.is_discarded() ? nullptr : ErrorMember(j);
  std::string message = e != nullptr ? ErrorMessage(*e) : text::CutBytes(text::TrimSpace(body), 300);
  if (auto overflow = OverflowIn(e, body, message)) return *overflow;
  return Errorf("api error {}: {}", status, body);
}

std::optional<Error> PayloadError(const Json& j) {
  const Json* e = ErrorMember(j);
  if (e == nullptr) return std::nullopt;
  std::string message = ErrorMessage(*e);
  if (auto overflow = OverflowIn(e, message, message)) return *overflow;
  return Errorf("server error: {}", message);
}

Error EventError(std::string_view value) {
  Json j = Json::parse(value.begin(), value.end(), nullptr, false);
  if (!j.is_discarded()) {
    if (auto e = PayloadError(j)) return *e;
    // llama.cpp writes the error object itself after "error:".
    if (j.is_object() && j.contains("message")) return *PayloadError(Json{{"error", j}});
  }
  std::string message(text::TrimSpace(value));
  if (auto overflow = OverflowIn(nullptr, message, message)) return *overflow;
  return Errorf("server error: {}", message);
}

ThinkBlocks ExtractThinkBlocks(std::string_view text) {
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  std::string current(text);
  std::vector<std::string> blocks;
  for (;;) {
    size_t open = current.find(kOpen);
    if (open == std::string::npos) break;
    size_t body = open + kOpen.size();
    size_t close = current.find(kClose, body);
    if (close == std::string::npos) {
      blocks.emplace_back(text::TrimSpace(std::string_view(current).substr(body)));
      current.resize(open);
      break;
    }
    blocks.emplace_back(text::TrimSpace(std::string_view(current).substr(body, close - body)));
    current.erase(open, close + kClose.size() - open);
  }
  return {text::Join(blocks, "\n"), std::move(current)};
}

HarmonyHeader ParseHarmonyHeader(std::string_view header) {
  constexpr std::string_view kEnd = " <\n";
  HarmonyHeader h;
  if (size_t to = header.find("to="); to != std::string_view::npos) {
    std::string_view r = header.substr(to + 3);
    h.Recipient = r.substr(0, r.find_first_of(kEnd));
  }
  constexpr std::string_view kChannel = "<|channel|>";
  if (size_t c = header.rfind(kChannel); c != std::string_view::npos) {
    std::string_view ch = text::TrimSpace(header.substr(c + kChannel.size()));
    h.Channel = ch.substr(0, ch.find_first_of(kEnd));
  }
  return h;
}

void SplitLoneClose(std::string& content, std::string& reasoning) {
  constexpr std::string_view kClose = "</think>";
  size_t close = content.find(kClose);
  if (close == std::string::npos || content.find("<think>") < close) return;
  std::string_view before = text::TrimSpace(std::string_view(content).substr(0, close));
  if (!reasoning.empty() && !before.empty()) reasoning += "\n";
  reasoning += before;
  content.erase(0, close + kClose.size());
}

}  // namespace navri::provider::httpapi
