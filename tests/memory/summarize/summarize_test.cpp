/*
 * Tests how chat messages become exchanges and how exchanges feed summaries. MessagesToExchanges
 * groups a user message with the assistant turns that follow and their matched tool results.
 * GroupExchanges and AppendTranscript work on pointers into the same message list and must render
 * the same transcript text. DecodeToolResult reads tool output stored as a small JSON record.
 * ScriptedProvider records every ChatParams and returns a fixed reply or a failure, so the
 * LLMSummarizer tests can check token limits, system instructions, input trimming and error
 * passing.
 */
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "base/text.h"

#include "memory/summarize/exchange.h"
#include "memory/summarize/summarizer.h"
#include "support/messages.h"

namespace navri::memory::summarize {
namespace {

using provider::Message;
using provider::ToolCall;
using namespace testing::messages;

// A compact picture of the grouping: "U:<msg>|A:<content>[<tool names of results>]..." per exchange.
std::vector<std::string> Shape(const std::vector<Exchange>& exs) {
  // Each tool result prints as id=name:content; a result whose id matched no call prints with an
  // empty name, as "zz=:?" shows.
  std::vector<std::string> out;
  for (const auto& ex : exs) {
    std::string s = "U:" + ex.UserMessage;
    for (const auto& t : ex.Turns) {
      s += "|A:" + t.AssistantContent + "[";
      for (const auto& r : t.ToolResults) s += r.ToolCallID + "=" + r.ToolName + ":" + r.Content + ";";
      s += "]";
    }
    out.push_back(s);
  }
  return out;
}

// The cases show these rules: an assistant before any user message is dropped; a user with no
// reply still forms its own exchange; results attach in arrival order, not call order; and a tool
// message is dropped unless it follows an assistant turn or another tool result.
TEST(Exchanges, Grouping) {
  ToolCall read{.ID = "c1", .Name = "read", .Arguments = "{}"};
  ToolCall list{.ID = "c2", .Name = "list", .Arguments = "{}"};
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", {}, {}},
      {"leading assistant is lost", {A("lost"), U("q"), A("a")}, {"U:q|A:a[]"}},
      {"two users in a row", {U("one"), U("two"), A("a")}, {"U:one", "U:two|A:a[]"}},
      {"results match their calls by id",
       {U("q"), A("", {read, list}), T("c2", "L"), T("c1", "R"), T("zz", "?"), A("done")},
       {"U:q|A:[c2=list:L;c1=read:R;zz=:?;]|A:done[]"}},
      {"calls without results", {U("q"), A("", {read}), U("next")}, {"U:q|A:[]", "U:next"}},
      {"tool right after user is skipped", {U("q"), T("c1", "x"), A("a")}, {"U:q|A:a[]"}},
      {"tool after another role is skipped",
       {U("q"), A("", {read}), Message{.Role = "system", .Content = "s"}, T("c1", "x")},
       {"U:q|A:[]"}},
  };
  for (const auto& c : cases) {
    auto got = MessagesToExchanges(c.in);
    EXPECT_EQ(Shape(got), c.want) << c.name;
    for (const auto& ex : got) {
      // Grouping fills in no summary and leaves the timestamp at the epoch; both are set later.
      EXPECT_TRUE(ex.Summary.empty());
      EXPECT_EQ(ex.Timestamp.time_since_epoch().count(), 0);
    }
  }
}

TEST(Exchanges, TurnKeepsReasoningAndCalls) {
  Message a = A("thinking done", {{.ID = "x", .Name = "exec", .Arguments = R"({"command":"ls"})"}});
  a.Reasoning = "why";
  // A turn copies the assistant's reasoning and its full tool calls, arguments included.
  auto exs = MessagesToExchanges(std::vector<Message>{U("q"), a});
  ASSERT_EQ(exs.size(), 1u);
  ASSERT_EQ(exs[0].Turns.size(), 1u);
  EXPECT_EQ(exs[0].Turns[0].Reasoning, "why");
  EXPECT_EQ(exs[0].Turns[0].ToolCalls, a.ToolCalls);
}

TEST(Exchanges, Transcript) {
  std::vector<Message> msgs = {U("fix the build"),
                               A("", {{.ID = "1", .Name = "read", .Arguments = R"({"path":"a.go"})"},
                                      {.ID = "2", .Name = "exec", .Arguments = "{}"}}),
                               T("1", "file body is not in the transcript"), T("2", "ok"), A("Done.")};
  // The reasoning is set to check that the plain transcript leaves it out, like tool result
  // bodies; each call appears only by name, in call order.
  msgs[1].Reasoning = "hidden";
  std::string want =
      "User: fix the build\n"
      "Navri called tool: read\n"
      "Navri called tool: exec\n"
      "Navri: Done.\n";
  auto exs = MessagesToExchanges(msgs);
  ASSERT_EQ(exs.size(), 1u);
  EXPECT_EQ(Transcript(exs[0]), want);

  std::vector<const Message*> refs;
  // refs points into msgs, so msgs must not grow or reallocate while refs is in use. Only Content
  // is changed below, which keeps the pointers valid and lets the second render see the new text.
  for (const auto& m : msgs) refs.push_back(&m);
  auto grouped = GroupExchanges(refs);
  ASSERT_EQ(grouped.size(), 1u);
  std::string got;
  AppendTranscript(got, refs, grouped[0]);
  EXPECT_EQ(got, want);

  // For condensation the results follow their turn, cut to a byte budget at a
  // character boundary; result records are read for their content.
  msgs[2].Content = R"({"content":"  line one\nline two — and more"})";
  msgs[3].Content = R"({"content":"boom","is_error":true})";
  std::string with;
  // With a 20-byte budget the first result loses its leading spaces. "line one\nline two " is 18
  // bytes, and the three-byte dash would end at byte 21, so the cut falls before it and " ..."
  // marks the cut. An is_error record is labelled "(exec, error)".
  AppendTranscript(with, refs, grouped[0], 20);
  EXPECT_EQ(with,
            "User: fix the build\n"
            "Navri called tool: read\n"
            "Navri called tool: exec\n"
            "Tool result (read): line one\nline two ...\n"
            "Tool result (exec, error): boom\n"
            "Navri: Done.\n");
}

TEST(Exchanges, ToolResultRecordsAreReadForTheirContent) {
  struct Case {
    std::string message, content;
    bool is_error, record;
  } cases[] = {
      {R"({"content":"a\nb"})", "a\nb", false, true},
      {R"({"content":"x","is_error":true})", "x", true, true},
      {"plain text", "plain text", false, false},
      {R"({"content": 5})", R"({"content": 5})", false, false},
      {R"({"content":"cut off)", R"({"content":"cut off)", false, false},
  };
  // Record is true only for a complete JSON object whose "content" is a string. A numeric content
  // or cut-off JSON leaves the raw message as Content, with IsError false.
  for (const auto& c : cases) {
    auto got = DecodeToolResult(c.message);
    EXPECT_EQ(got.Content, c.content) << c.message;
    EXPECT_EQ(got.IsError, c.is_error) << c.message;
    EXPECT_EQ(got.Record, c.record) << c.message;
  }
  // Grouping applies the same decoding, so a turn's result holds the record's content and error
  // flag, not the raw JSON.
  auto exs = MessagesToExchanges(std::vector<Message>{
      U("q"), A("", {{.ID = "1", .Name = "read", .Arguments = "{}"}}), T("1", R"({"content":"x","is_error":true})")});
  EXPECT_EQ(exs[0].Turns[0].ToolResults[0].Content, "x");
  EXPECT_TRUE(exs[0].Turns[0].ToolResults[0].IsError);
}

// Records each request in calls. It fails with "server down" while fail is set and otherwise
// answers with reply. ChatStream ignores the callback and delegates to Chat, so both paths are
// recorded.
class ScriptedProvider : public provider::Provider {
 public:
  Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams& p) override {
    calls.push_back(p);
    if (fail) return Fail("server down");
    return provider::ChatResponse{.Content = reply};
  }
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& p,
                                            const provider::StreamCallback&) override {
    return Chat(ctx, p);
  }
  std::vector<provider::ChatParams> calls;
  std::string reply = "short";
  bool fail = false;
};

TEST(LLMSummarizer, RequestShapeAndReplyLimits) {
  auto prov = std::make_shared<ScriptedProvider>();
  LLMSummarizer s(prov, "m1");
  auto ctx = Context::Background();
  struct Case {
    const char* name;
    std::function<Result<std::string>()> call;
    int64_t want_max;
    std::string_view want_system;
  } cases[] = {
      {"condense default", [&] { return s.CondenseHistory(ctx, "t", 100, 0); }, 768, kCondenseInstruction},
      {"condense given", [&] { return s.CondenseHistory(ctx, "t", 100, 300); }, 300, kCondenseInstruction},
      {"overview default", [&] { return s.EmergencyOverview(ctx, "t", 100, -1); }, 768, kOverviewInstruction},
      {"history default", [&] { return s.SummarizeHistory(ctx, "t", 100, 0); }, 512, kHistoryInstruction},
      {"history given", [&] { return s.SummarizeHistory(ctx, "t", 100, 99); }, 99, kHistoryInstruction},
      {"exchange", [&] { return s.SummarizeExchange(ctx, "t"); }, 256, kExchangeInstruction},
  };
  // A reply limit of 0 or below means the method's default: 768 for both condense and overview,
  // 512 for history, and a fixed 256 for an exchange. Every request is one user message holding
  // the text, at temperature 0, with thinking off and no tools.
  for (const auto& c : cases) {
    prov->calls.clear();
    auto got = c.call();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, "short");
    ASSERT_EQ(prov->calls.size(), 1u) << c.name;
    const auto& p = prov->calls[0];
    EXPECT_EQ(p.MaxTokens, c.want_max) << c.name;
    EXPECT_EQ(p.System, c.want_system) << c.name;
    EXPECT_EQ(p.Model, "m1");
    ASSERT_EQ(p.Messages.size(), 1u);
    EXPECT_EQ(p.Messages[0], (Message{.Role = "user", .Content = "t"}));
    EXPECT_EQ(p.Temperature, 0.0);
    EXPECT_EQ(p.EnableThinking, false);
    EXPECT_TRUE(p.Tools.empty());
  }
}

// With a tokenizer the input limit holds: a longer text keeps its opening
// and its latest part, and the whole request stays within the limit.
TEST(LLMSummarizer, InputLimitKeepsBothEnds) {
  // A real tokenizer is needed here, because trimming is measured in tokens, not bytes.
  auto tok = tokenizer::New("o200k_base").value();
  auto prov = std::make_shared<ScriptedProvider>();
  LLMSummarizer s(prov, "m", tok);
  std::string text = "GOAL at the start.";
  for (int i = 0; i < 2000; ++i) text += fmt::format(" filler{}", i);
  text += " STATE at the end.";
  // The limit leaves 300 tokens beyond the instruction, far fewer than the 2000 filler words need,
  // so the text must be trimmed.
  const int64_t limit = tok.CountTokens(kCondenseInstruction) + 300;
  ASSERT_TRUE(s.CondenseHistory(Context::Background(), text, limit, 100));
  const std::string& sent = prov->calls[0].Messages[0].Content;
  EXPECT_TRUE(sent.starts_with("GOAL at the start.")) << sent;
  EXPECT_TRUE(sent.ends_with("STATE at the end.")) << sent;
  EXPECT_TRUE(text::Contains(sent, "\n[...]\n"));
  EXPECT_LE(tok.CountTokens(kCondenseInstruction) + tok.CountTokens(sent), limit);
  // A text within the limit goes as it is.
  prov->calls.clear();
  // A text that fits is sent unchanged, with no marker added.
  ASSERT_TRUE(s.CondenseHistory(Context::Background(), "short text", limit, 100));
  EXPECT_EQ(prov->calls[0].Messages[0].Content, "short text");
}

TEST(LLMSummarizer, CondenseInstructionNamesEverySection) {
  // Each heading, the word "None" and the length cap must appear somewhere in the instruction.
  for (auto h : {"## Goal", "## Key Findings", "## Resources Examined", "## Decisions", "## Work Done",
                 "## Pending", "## Current State", "## Next Steps", "None", "400 words"}) {
    EXPECT_NE(kCondenseInstruction.find(h), std::string_view::npos) << h;
  }
}

TEST(LLMSummarizer, EmptyTextSendsNothingAndErrorsPassThrough) {
  auto prov = std::make_shared<ScriptedProvider>();
  LLMSummarizer s(prov, "m");
  auto ctx = Context::Background();
  // Empty text returns an empty success without calling the provider, even with limits of 1.
  EXPECT_EQ(s.CondenseHistory(ctx, "", 1, 1).value(), "");
  EXPECT_EQ(s.EmergencyOverview(ctx, "", 1, 1).value(), "");
  EXPECT_EQ(s.SummarizeHistory(ctx, "", 1, 1).value(), "");
  EXPECT_EQ(s.SummarizeExchange(ctx, "").value(), "");
  EXPECT_TRUE(prov->calls.empty());

  prov->fail = true;
  auto r = s.CondenseHistory(ctx, "x", 1, 1);
  ASSERT_FALSE(r);
  // The provider's error message reaches the caller unchanged.
  EXPECT_EQ(r.error().Message(), "server down");

  prov->fail = false;
  prov->reply = "";
  // An empty reply is an empty success, not an error.
  EXPECT_EQ(s.CondenseHistory(ctx, "x", 1, 1).value(), "");
}

}  // namespace
}  // namespace navri::memory::summarize
