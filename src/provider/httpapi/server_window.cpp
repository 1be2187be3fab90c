/*
 * Finds the context window a model server serves by trying the native endpoints of llama.cpp,
 * vLLM, LM Studio and Ollama in turn. ProbeServerWindow builds each URL from the base URL and
 * fetches it through Get, with the client's headers and a per-request timeout. It then hands the
 * body to the matching WindowFrom reader. The first positive size wins, together with its source
 * name; readers give 0 for any body they cannot use, so that probe is skipped.
 */
#include "provider/httpapi/server_window.h"

#include <re2/re2.h>

#include <array>

#include "base/json.h"

namespace navri::provider::httpapi {

namespace {

// A missing, non-integer, zero or negative member gives 0, which every reader treats as unknown.
int64_t PositiveInt(const Json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  int64_t v = it->get<int64_t>();
  return v > 0 ? v : 0;
}

// The entry of a model list whose id (or name) is model; the only entry when
// model names none of them but just one is listed.
const Json* FindModel(const Json& list, std::string_view model, std::string_view id_key = "id") {
  if (!list.is_array()) return nullptr;
  // Taken before the search, so a lone entry answers even when none of its id, name or model
  // members equals model.
  const Json* only = list.size() == 1 ? &list[0] : nullptr;
  for (const auto& m : list) {
    if (!m.is_object()) continue;
    for (std::string_view key : {id_key, std::string_view("name"), std::string_view("model")}) {
      if (GetString(m, key) == model) return &m;
    }
  }
  return only;
}

Result<std::string> Get(const Context& ctx, const Settings& s, const std::string& url, Duration limit,
                        const std::string& body = "") {
  http::Request req;
  // A non-empty body turns the request into a POST with a JSON content type, which only the Ollama
  // /api/show probe uses.
  req.method = body.empty() ? "GET" : "POST";
  req.url = url;
  req.body = body;
  req.timeout = limit;
  // Each probe body is capped at 1 MiB.
  req.max_body = 1 << 20;
  SetHeaders(req.headers, s.APIKey, s.Extra());
  if (!body.empty()) http::SetHeader(req.headers, "Content-Type", "application/json");
  auto resp = s.HTTP.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // The caller only skips a failed probe, so the error body is not examined.
  if (resp->status != 200) return Fail(Errorf("status {}", resp->status));
  return std::move(resp->body);
}

}  // namespace

std::string ServerRoot(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url);
}

int64_t WindowFromProps(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return 0;
  // Per slot when the server says; the top level may count every slot.
  if (auto it = j->find("default_generation_settings"); it != j->end()) {
    // A zero or absent per-slot n_ctx falls through to the top-level value.
    if (int64_t n = PositiveInt(*it, "n_ctx")) return n;
  }
  return PositiveInt(*j, "n_ctx");
}

int64_t WindowFromVLLMModels(std::string_view body, std::string_view model) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object() || !j->contains("data")) return 0;
  const Json* m = FindModel((*j)["data"], model);
  return m ? PositiveInt(*m, "max_model_len") : 0;
}

int64_t WindowFromLMStudioModels(std::string_view body, std::string_view model) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object() || !j->contains("data")) return 0;
  const Json* m = FindModel((*j)["data"], model);
  return m ? PositiveInt(*m, "loaded_context_length") : 0;
}

int64_t WindowFromOllamaPs(std::string_view body, std::string_view model) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object() || !j->contains("models")) return 0;
  const Json* m = FindModel((*j)["models"], model, "name");
  return m ? PositiveInt(*m, "context_length") : 0;
}

int64_t WindowFromOllamaShow(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return 0;
  // "parameters" is the model file's PARAMETER lines as text.
  std::string params = GetString(*j, "parameters");
  // (?m) lets ^ match at each line start; RE2 converts the captured digits straight into n.
  static const RE2 re(R"((?m)^\s*num_ctx\s+(\d+))");
  int64_t n = 0;
  if (!RE2::PartialMatch(params, re, &n)) return 0;
  return n > 0 ? n : 0;
}

ServerWindow ProbeServerWindow(const Context& ctx, const Settings& s, Duration per_request) {
  const std::string root = ServerRoot(s.BaseURL);
  // Unlike the other probes, the vLLM models URL keeps the base URL with any "/v1", minus trailing
  // slashes.
  std::string base = s.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  const std::string show = DumpJSON(Json{{"model", s.Model}});
  struct Probe {
    const char* source;
    std::string url;
    std::string body;
    std::function<int64_t(std::string_view)> read;
  };
  const std::array<Probe, 5> probes = {{
      {"llama.cpp /props", root + "/props", "", WindowFromProps},
      {"vLLM /v1/models", base + "/models", "",
       [&](std::string_view b) { return WindowFromVLLMModels(b, s.Model); }},
      {"LM Studio /api/v0/models", root + "/api/v0/models", "",
       [&](std::string_view b) { return WindowFromLMStudioModels(b, s.Model); }},
      {"Ollama /api/ps", root + "/api/ps", "", [&](std::string_view b) { return WindowFromOllamaPs(b, s.Model); }},
      {"Ollama /api/show", root + "/api/show", show, WindowFromOllamaShow},
  }};
  for (const auto& p : probes) {
    // Once the context ends, no further probe is sent and the result is empty.
    if (ctx.Done()) break;
    auto body = Get(ctx, s, p.url, per_request, p.body);
    if (!body) continue;
    // A reader's 0 means no usable size, so the next probe is tried.
    if (int64_t n = p.read(*body)) return {n, p.source};
  }
  return {};
}

}  // namespace navri::provider::httpapi
