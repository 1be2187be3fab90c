#include "cmd/navri/options.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace navri::cmd {
namespace {

TEST(OptionsTest, FlagsAreTheDocumentedOnes) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"http-addr", "HTTP_ADDR"},
      {"shutdown-timeout", "SHUTDOWN_TIMEOUT"},
      {"llm-base-url", "LLM_BASE_URL"},
      {"llm-model", "LLM_MODEL"},
      {"llm-api-key", "LLM_API_KEY"},
      {"context-size", "CONTEXT_SIZE"},
      {"provider", "PROVIDER"},
      {"embedding-provider", "EMBEDDING_PROVIDER"},
      {"embedding-model", "EMBEDDING_MODEL"},
      {"embedding-base-url", "EMBEDDING_BASE_URL"},
      {"embedding-dim", "EMBEDDING_DIM"},
      {"max-iterations", "MAX_ITERATIONS"},
      {"safety-margin", "SAFETY_MARGIN"},
      {"no-emoji-filter", "NO_EMOJI_FILTER"},
      {"no-artifact-filter", "NO_ARTIFACT_FILTER"},
      {"lang", "NAVRI_LANG"},
      {"debug", "NAVRI_DEBUG"},
      {"extra-headers", "LLM_EXTRA_HEADERS"},
      {"api-token", "NAVRI_API_TOKEN"},
      {"mcp-timeout", "MCP_TIMEOUT"},
      {"prompt-layout", "PROMPT_LAYOUT"},
      {"task-routing", "TASK_ROUTING"},
      {"idle-timeout", "IDLE_TIMEOUT"},
      {"max-connections", "MAX_CONNECTIONS"},
      {"max-runs", "MAX_RUNS"},
      {"log-format", "LOG_FORMAT"},
      {"session-store", "NAVRI_SESSION_STORE"},
      {"sandbox", "SANDBOX"},
      {"sandbox-network", "SANDBOX_NETWORK"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : Flags()) got.emplace_back(f.name, f.env);
  EXPECT_EQ(got, want);
}

TEST(OptionsTest, ParseExtraHeaders) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    std::optional<Headers> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"no-colon", std::nullopt},
      {":value", std::nullopt},
      {" , ,  : x ,", std::nullopt},
      {" X-A : 1 , X-B:2", Headers{{"X-A", "1"}, {"X-B", "2"}}},
      {"X-A:1,X-A:2", Headers{{"X-A", "2"}}},
      {"bad, :x, K: v:w ", Headers{{"K", "v:w"}}},
      {"K:", Headers{{"K", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseExtraHeaders(c.text), c.want) << '"' << c.text << '"';
}

TEST(OptionsTest, UnknownNamesReadAsZero) {
  OptionValues v;
  v.Set("n", int64_t{5});
  EXPECT_EQ(v.GetInt("n"), 5);
  EXPECT_EQ(v.GetString("n"), "");  // wrong kind
  EXPECT_EQ(v.GetInt("missing"), 0);
  EXPECT_FALSE(v.GetBool("missing"));
}

}  // namespace
}  // namespace navri::cmd
