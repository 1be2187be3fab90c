/*
 * Checks the fixed prompt texts: the system prompt, the role prompts, the router prompt and the
 * planner prompt. Rather than comparing whole texts, it pins down their structure. That structure
 * covers the opening lines, the order of the ## sections and ### tool subsections, the arguments
 * and facts each tool section names, and where the language rule stands. It also covers the
 * return-format headings of each role and the examples and step format in the router and planner.
 * Two helpers cut out lines and subsections for these checks.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "prompt/prompt.h"

namespace navri::prompt {
namespace {

// The lines of text that start with prefix, in order.
std::vector<std::string> LinesStarting(std::string_view text, std::string_view prefix) {
  std::vector<std::string> out;
  // Only lines that begin with the prefix count; the prefix appearing in the middle of a line does
  // not.
  for (auto line : text::Split(text, "\n")) {
    if (line.starts_with(prefix)) out.emplace_back(line);
  }
  return out;
}

// The text of the "### name" subsection up to the next heading.
std::string_view Subsection(std::string_view text, std::string_view name) {
  // The heading is matched with line feeds on both sides, so ### read does not also match a longer
  // heading such as a read_something one. A heading on the very first line is not found.
  std::string head = "\n### " + std::string(name) + "\n";
  size_t at = text.find(head);
  if (at == std::string_view::npos) return {};
  size_t start = at + head.size();
  // The subsection ends at the next line that starts with # at any level. If there is none, it
  // runs to the end of the text.
  size_t end = text.find("\n#", start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

TEST(SystemPromptTest, OpensWithTheIdentityAndTheWorkingDirectory) {
  auto lines = text::Split(System(), "\n");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "You are Navri, an autonomous AI assistant running locally on the user's machine.");
  EXPECT_TRUE(text::Contains(lines[1], "file system") && text::Contains(lines[1], "shell commands"));
  EXPECT_TRUE(text::Contains(lines[2], "\".\""));
  EXPECT_FALSE(System().ends_with("\n"));  // the hint and the working memory add their own line feeds
  // Bounding the size between 12000 and 14500 bytes catches a large section that was dropped or
  // doubled even when every heading still matches.
  EXPECT_GT(System().size(), 12000u);
  EXPECT_LT(System().size(), 14500u);
}

TEST(SystemPromptTest, SectionsAndToolsInOrder) {
  const std::vector<std::string> sections{
      "## Absolute rules", "## Honesty",      "## Safety rules",      "## How to work",
      "## Working context", "## Planning", "## Progress Updates", "## Task decomposition rules", "## Persistent Memory",
      "## Reading Files",  "## Tool workflows", "## Formatting",        "## Tools"};
  // Exact lists make any added, removed or reordered section or tool subsection fail.
  EXPECT_EQ(LinesStarting(System(), "## "), sections);
  const std::vector<std::string> tools{"### read",   "### list",        "### search",     "### write", "### edit",
                                       "### exec",   "### ask",         "### update_plan", "### plan",
                                       "### subagent", "### remember", "### web_search", "### fetch"};
  EXPECT_EQ(LinesStarting(System(), "### "), tools);
}

// Each tool's subsection must mention its arguments in backticks, plus the listed facts, numbers
// and quoted values for that tool.
TEST(SystemPromptTest, ToolSectionsNameTheToolsArgumentsAndFacts) {
  struct Case {
    std::string tool;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"read", {"`path`", "`offset`", "`limit`", "250", "[dir]", "[file]"}},
      {"list", {"`path`", "`recursive`", "`max_depth`"}},
      {"search",
       {"`pattern`", "`path`", "`include`", "`fixed_strings`", "`context_lines`", "`max_results`", "ripgrep", "grep",
        "50"}},
      {"write", {"`path`", "`content`", "`create_dirs`", "`overwrite: true`"}},
      {"edit", {"`replace`", "`old_string`", "`new_string`", "`line_range`", "`start_line`", "`end_line`",
                "`new_content`", "`confirmed: true`"}},
      {"exec", {"`command`", "`working_dir`", "`timeout_seconds`", "sh -c", "30 seconds", "`confirmed: true`"}},
      {"ask", {"`questions`", "`text`", "`options`", "`multiple`", "`skipped: true`"}},
      {"update_plan", {"`goal`", "`steps`", "`notes`", "`id`", "`description`", "`status`", "`result`"}},
      {"plan", {"`task`", "step 1 immediately"}},
      {"subagent",
       {"`task`", "`context`", "`role`", "`return_format`", "`tools`", "`can_plan`", "`can_spawn`", "`explorer`",
        "`coder`", "`architect`", "`reviewer`", "`custom`"}},
      {"remember", {"`content`", "`category`", "\"preference\"", "\"convention\"", "\"fact\"", "\"decision\"",
                    "no permission"}},
      {"web_search", {"`query`", "`region`", "DuckDuckGo", "\"ru-ru\"", "\"us-en\""}},
      {"fetch", {"`url`", "Markdown", "GitHub", "raw"}},
  };
  for (const auto& c : cases) {
    std::string_view sec = Subsection(System(), c.tool);
    ASSERT_FALSE(sec.empty()) << c.tool;
    for (const auto& m : c.mentions) EXPECT_TRUE(text::Contains(sec, m)) << c.tool << " lacks " << m;
  }
}

TEST(SystemPromptTest, AbsoluteRulesStartWithTheRussianLanguageRule) {
  std::string_view s = System();
  // The Russian-language rule must come after the Absolute rules heading and before numbered rule
  // 1, and rules 2 and 3 must both be present.
  size_t rules = s.find("## Absolute rules");
  size_t russian = s.find("по-русски");
  size_t first = s.find("1. **No emoji.**");
  ASSERT_NE(russian, std::string_view::npos);
  EXPECT_LT(rules, russian);
  EXPECT_LT(russian, first);
  for (auto numbered : {"2. **No changes without permission.**", "3. **Analysis is read-only.**"}) {
    EXPECT_TRUE(text::Contains(s, numbered)) << numbered;
  }
}

// All six roles open with a You are line, an empty line and ## Rules, and each holds exactly one
// line starting with 1. A role has a Return Format section only when it lists headings; worker and
// thinker list none.
TEST(RolePromptsTest, SixRolesWithRulesAndReturnFormats) {
  struct Case {
    std::string key;
    std::vector<std::string> headings;  // "### ..." lines of the return format, in order
  };
  const Case cases[] = {
      {"worker", {}},
      {"thinker", {}},
      {"explorer", {"### Files", "### Structure", "### Findings", "### Recommendations"}},
      {"coder", {"### Changes", "### Verification", "### Notes"}},
      {"architect", {"### Current State", "### Analysis", "### Decision", "### Impact"}},
      {"reviewer", {"### Summary", "### Issues", "### Positive", "### Recommendations"}},
  };
  // Comparing the count with the cases also makes an extra role fail.
  ASSERT_EQ(Roles().size(), std::size(cases));
  for (const auto& c : cases) {
    auto it = Roles().find(c.key);
    ASSERT_NE(it, Roles().end()) << c.key;
    std::string_view p = it->second;
    auto lines = text::Split(p, "\n");
    ASSERT_GE(lines.size(), 4u) << c.key;
    EXPECT_TRUE(lines[0].starts_with("You are ")) << c.key;
    EXPECT_EQ(lines[1], "") << c.key;
    EXPECT_EQ(lines[2], "## Rules") << c.key;
    EXPECT_EQ(LinesStarting(p, "1. ").size(), 1u) << c.key;
    EXPECT_EQ(text::Contains(p, "## Return Format"), !c.headings.empty()) << c.key;
    EXPECT_EQ(LinesStarting(p, "### "), c.headings) << c.key;
    EXPECT_FALSE(p.ends_with("\n")) << c.key;
  }
}

// Every key and value of the router's JSON must be named. Exactly three lines start with {"scope":
// a direct example, a plan_and_subagent example, and one that asks for clarification in Russian.
TEST(RouterPromptTest, DefinesEveryKeyAndEndsWithThreeExamples) {
  std::string_view r = Router();
  for (auto key : {"\"scope\"", "\"strategy\"", "\"needs_clarification\"", "\"clarification_question\"",
                   "\"extracted_facts\"", "\"direct\"", "\"plan\"", "\"plan_and_subagent\"", "\"small\"",
                   "\"medium\"", "\"large\""}) {
    EXPECT_TRUE(text::Contains(r, key)) << key;
  }
  auto examples = LinesStarting(r, "{\"scope\"");
  ASSERT_EQ(examples.size(), 3u);
  EXPECT_TRUE(text::Contains(examples[0], "\"direct\""));
  EXPECT_TRUE(text::Contains(examples[1], "\"plan_and_subagent\""));
  EXPECT_TRUE(text::Contains(examples[2], "\"needs_clarification\": true"));
  EXPECT_TRUE(text::Contains(examples[2], "Что"));
}

TEST(PlannerPromptTest, SectionsInOrderAndTheStepFormat) {
  std::string_view p = Planner();
  size_t last = 0;
  for (auto section : {"CRITICAL RULES:", "FORMAT", "DECOMPOSITION RULES (MANDATORY):",
                       "PATTERN FOR ANALYTICAL TASKS:", "GUIDELINES:"}) {
    // Each search starts where the previous section was found, so the sections must appear in this
    // order.
    size_t at = p.find(section, last);
    ASSERT_NE(at, std::string_view::npos) << section;
    last = at;
  }
  EXPECT_TRUE(text::Contains(p, "\nStep 1: tool_name(arg=value, arg=value) — why this step is needed\n"));
  EXPECT_TRUE(text::Contains(p, "\nLast step: Analyze collected data and present results — what to look for\n"));
  EXPECT_TRUE(p.ends_with("Write the plan in the same language as the task."));
}

}  // namespace
}  // namespace navri::prompt
