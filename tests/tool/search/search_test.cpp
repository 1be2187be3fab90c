/*
 * These tests run the search tool twice with the same cases: once with ripgrep found on PATH, and
 * once with PATH replaced by a folder holding only a link to grep. Both runs must give the same
 * formatted output. Call and Args build a JSON argument string and run a fresh tool under a
 * background context. Problems the tool reports come back as a Result with IsError set, not as a
 * failed Execute. The later plain tests check BuildCommand, FormatOutput and argument handling
 * directly, with no search program run.
 */
#include "tool/search/search.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/subprocess.h"
#include "support/temp_dir.h"

namespace navri::tool::search {
namespace {

namespace fs = std::filesystem;

// Replaces PATH for the life of the object.
class ScopedPath {
 public:
  // An unset PATH is saved as an empty string, so the destructor then sets PATH to empty rather
  // than removing it.
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// value() expects Execute itself to succeed; bad arguments and program failures are checked
// through the Result's IsError and Content.
Result Call(const std::string& args) { return New()->Execute(Context::Background(), args).value(); }

std::string Args(const std::string& pattern, const std::string& path, const std::string& more = "") {
  // DumpJSON escapes the pattern and path, so quotes, backslashes and dashes survive. The extra
  // text in more is spliced in before the closing brace, so it must start with a comma.
  return R"({"pattern":)" + DumpJSON(Json(pattern)) + R"(,"path":)" + DumpJSON(Json(path)) + more + "}";
}

// A small project: many.go has 120 lines holding "needle", ctx.txt spaced matches.
class SearchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string many;
    for (int i = 1; i <= 120; ++i) many += "needle " + std::to_string(i) + "\n";
    tmp_.Write("many.go", many);
    tmp_.Write("ctx.txt", "a\nb\nhit one\nc\nd\ne\nf\ng\nhit two\nh\n");
    tmp_.Write("dash.ts", "call(-x) here\nregex a.b and axb\n");
    tmp_.Write("other.go", "regex a.b\n");
    // The parameter false means grep only. LookPath runs before ScopedPath replaces PATH, so the
    // link points at the real grep binary.
    if (!GetParam()) {
      // grep alone on the search path.
      fs::create_directory(tmp_.Path("bin"));
      fs::create_symlink(process::LookPath("grep").value(), tmp_.Path("bin/grep"));
      path_ = std::make_unique<ScopedPath>(tmp_.Path("bin"));
    }
  }
  // Resetting here restores PATH as soon as each test ends, before the temp folder is removed.
  void TearDown() override { path_.reset(); }

  testing::TempDir tmp_;
  std::unique_ptr<ScopedPath> path_;
};

TEST_P(SearchTest, FindsAndLimits) {
  // This checks the setup itself: the ripgrep case needs rg on the real PATH, and the grep case
  // must not find it in bin.
  ASSERT_EQ(process::LookPath("rg").has_value(), GetParam());
  std::string many = tmp_.Path("many.go");
  Result r = Call(Args("needle", tmp_.path()));
  ASSERT_FALSE(r.IsError) << r.Content;
  // Searching a folder prefixes each line with its full file path. Only the first 50 of the 120
  // matches are shown, and a closing note gives both counts.
  std::string want = "Found 120 matches in 1 files\n\n";
  for (int i = 1; i <= 50; ++i) {
    want += (i > 1 ? "\n" : "") + many + ":" + std::to_string(i) + ":needle " + std::to_string(i);
  }
  EXPECT_EQ(r.Content, want + "\n\n[output limited to 50 matches, 120 total]");

  // No matches is not an error.
  EXPECT_EQ(Call(Args("absent", tmp_.path())), Ok("No matches found."));
  // Searching a single file prints no file name, only line number and text.
  EXPECT_EQ(Call(Args("hit", tmp_.Path("ctx.txt"))), Ok("Found 2 matches in 1 files\n\n3:hit one\n9:hit two"));
  // A pattern beginning with a dash must be taken as text, not as a program option.
  EXPECT_EQ(Call(Args("-x", tmp_.Path("dash.ts"))), Ok("Found 1 matches in 1 files\n\n1:call(-x) here"));
  EXPECT_EQ(Call(Args("a.b", tmp_.Path("dash.ts"), R"(,"fixed_strings":true)")),
            Ok("Found 1 matches in 1 files\n\n2:regex a.b and axb"));
  // The include glob keeps only .go files, so the a.b line in dash.ts is not searched and
  // other.go's line is the single match.
  EXPECT_EQ(Call(Args("a.b", tmp_.path(), R"(,"include":"*.go")")),
            Ok("Found 1 matches in 1 files\n\n" + tmp_.Path("other.go") + ":1:regex a.b"));
  // A negative max_results still lets the one match of this anchored pattern through.
  EXPECT_EQ(Call(Args("^needle 7$", many, R"(,"max_results":-1)")).Content,
            "Found 1 matches in 1 files\n\n7:needle 7");
}

TEST_P(SearchTest, ContextLinesCountButSeparatorsDoNot) {
  Result r = Call(Args("hit", tmp_.Path("ctx.txt"), R"(,"context_lines":1)"));
  // Context lines count as matches: 2 hits plus 4 context lines make 6. The "--" separator line is
  // not counted. Context lines put "-" after the line number where hits use ":".
  EXPECT_EQ(r, Ok("Found 6 matches in 1 files\n\n2-b\n3:hit one\n4-c\n--\n8-g\n9:hit two\n10-h"));
  r = Call(Args("hit", tmp_.Path("ctx.txt"), R"(,"context_lines":1,"max_results":4)"));
  EXPECT_EQ(r, Ok("Found 6 matches in 1 files\n\n2-b\n3:hit one\n4-c\n--\n8-g\n\n[output limited to 4 matches, 6 total]"));
  // Across files, context lines name their file too ("dash.ts-1-call(-x) here").
  r = Call(Args("regex a.b", tmp_.path(), R"(,"context_lines":1)"));
  EXPECT_TRUE(r.Content.starts_with("Found 3 matches in 2 files\n\n")) << r.Content;
  EXPECT_NE(r.Content.find(tmp_.Path("dash.ts") + "-1-call(-x) here\n"), std::string::npos) << r.Content;
}

TEST_P(SearchTest, ProgramErrors) {
  // The program's own error text is passed on behind a "search error: " prefix.
  Result missing = Call(Args("x", tmp_.Path("nope")));
  EXPECT_TRUE(missing.IsError);
  EXPECT_TRUE(missing.Content.starts_with("search error: ")) << missing.Content;
  EXPECT_NE(missing.Content.find("No such file or directory"), std::string::npos) << missing.Content;

  // An unclosed bracket is an invalid regular expression for both programs.
  Result bad_regex = Call(Args("[", tmp_.path()));
  EXPECT_TRUE(bad_regex.IsError);
  EXPECT_TRUE(bad_regex.Content.starts_with("search error: ")) << bad_regex.Content;
}

// Names the two instances after the program in use, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Programs, SearchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ripgrep" : "grep"; });

TEST(SearchToolTest, NoProgramAtAll) {
  testing::TempDir empty;
  // PATH points at an empty folder, so neither rg nor grep can be found.
  ScopedPath path(empty.path());
  Result r = Call(Args("x", "."));
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Content.starts_with("search error: ")) << r.Content;
}

// A non-empty rg path selects ripgrep flags, and an empty one selects grep. The pattern always
// follows "--", the path defaults to ".", and a negative context_lines leaves out -C. "--null"
// ends each file name with a NUL so names can be split off safely.
TEST(SearchToolTest, CommandLines) {
  struct Case {
    Query q;
    std::string rg;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{.pattern = "-v"}, "/usr/bin/rg", {"/usr/bin/rg", "--no-heading", "--line-number", "--color=never", "--null", "--", "-v", "."}},
      {{.pattern = "p", .path = "src", .include = "*.go", .fixed_strings = true, .context_lines = 2},
       "/x/rg",
       {"/x/rg", "--no-heading", "--line-number", "--color=never", "--null", "-F", "-g", "*.go", "-C", "2", "--", "p", "src"}},
      {{.pattern = "p", .include = "*.go", .fixed_strings = true, .context_lines = 3},
       "",
       {"grep", "-rn", "--color=never", "--null", "-F", "--include=*.go", "-C", "3", "--", "p", "."}},
      {{.pattern = "p", .context_lines = -1}, "", {"grep", "-rn", "--color=never", "--null", "--", "p", "."}},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildCommand(c.q, c.rg), c.want);
}

TEST(SearchToolTest, Formatting) {
  using namespace std::string_literals;
  struct Case {
    std::string out;
    int64_t max;
    std::string want;
  };
  // File names end with a NUL; one file searched prints none.
  std::vector<Case> cases = {
      {"\n\n", 50, "No matches found."},
      {"a.go\0" "1:x\nb.go\0" "2:y\na.go\0" "3:z\n"s, 50, "Found 3 matches in 2 files\n\na.go:1:x\nb.go:2:y\na.go:3:z"},
      {"a.go\0" "1:x\nb.go\0" "2:y\na.go\0" "3:z\n"s, 2,
       "Found 3 matches in 2 files\n\na.go:1:x\nb.go:2:y\n\n[output limited to 2 matches, 3 total]"},
      {"12:x\n40:y: z\n", 50, "Found 2 matches in 1 files\n\n12:x\n40:y: z"},
      {"a.go\0" "1-ctx: 1\na.go\0" "2:hit\n--\nb:c-2.go\0" "7:hit: yes\n"s, 50,
       "Found 3 matches in 2 files\n\na.go-1-ctx: 1\na.go:2:hit\n--\nb:c-2.go:7:hit: yes"},
  };
  // FormatOutput turns each NUL after a file name into ":" or "-", matching the mark after the
  // line number. Lines without a NUL pass through unchanged. Output of only blank lines means no
  // matches. The name "b:c-2.go" shows why the NUL split is needed.
  for (const auto& c : cases) EXPECT_EQ(FormatOutput(c.out, c.max), c.want) << c.out;
}

TEST(SearchToolTest, ArgumentsAndLabel) {
  // Arguments are checked before any program runs: a missing pattern, a NUL in the path, and a
  // wrong type each give their own error.
  EXPECT_EQ(Call("{}"), ErrorResult("pattern is required"));
  EXPECT_EQ(Call(R"({"pattern":"x","path":"src\u0000/etc"})"),
            ErrorResult(R"(invalid parameters: "path": contains a NUL character)"));
  EXPECT_EQ(Call(R"({"pattern":"x","max_results":"9"})"),
            ErrorResult(R"(invalid parameters: "max_results": expected integer, got string)"));
  auto t = New();
  // A 70-character pattern is shown as its first 57 characters followed by "...".
  EXPECT_EQ(t->FormatCall(R"({"pattern":")" + std::string(70, 'p') + "\"}"), "search " + std::string(57, 'p') + "...");
  EXPECT_EQ(t->FormatCall(R"({"pattern":"TODO"})"), "search TODO");
  // Search changes nothing, so it runs without asking.
  EXPECT_TRUE(t->IsReadOnly());
  EXPECT_FALSE(t->NeedsConfirm("{}"));
}

}  // namespace
}  // namespace navri::tool::search
