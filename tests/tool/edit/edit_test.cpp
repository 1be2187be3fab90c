#include "tool/edit/edit.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace navri::tool::edit {
namespace {

Result Call(const std::string& args) { return New()->Execute(Context::Background(), args).value(); }

std::string Args(const std::string& path, const std::string& more) {
  return R"({"path":")" + path + "\"" + more + "}";
}

// "l1\nl2\n...\ln" without a final newline.
std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + (i < n ? "\n" : "");
  return s;
}

// The numbered excerpt of lines from..to of content.
std::string Numbered(const std::string& content, int from, int to) {
  std::string out;
  int i = 1;
  for (size_t pos = 0;; ++i) {
    size_t nl = content.find('\n', pos);
    if (i >= from && i <= to) out += fmt::format("{:6d}|{}\n", i, content.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(EditTest, Replace) {
  testing::TempDir tmp;
  struct Case {
    std::string name, file, more, want_file;
    int from, to;  // excerpt lines of the new file
  };
  std::vector<Case> cases = {
      {"spanning lines", Lines(20), R"(,"old_string":"l9\nl10","new_string":"X\nY\nZ")",
       Lines(8) + "\nX\nY\nZ\n" + "l11\nl12\nl13\nl14\nl15\nl16\nl17\nl18\nl19\nl20", 4, 16},
      {"deleting", Lines(12), R"(,"old_string":"l6\n","new_string":"")",
       "l1\nl2\nl3\nl4\nl5\nl7\nl8\nl9\nl10\nl11\nl12", 1, 11},
      {"near the top", "alpha beta\ngamma", R"(,"old_string":"beta","new_string":"BETA")", "alpha BETA\ngamma", 1, 2},
  };
  for (const auto& c : cases) {
    std::string p = tmp.Write("r.txt", c.file);
    Result r = Call(Args(p, R"(,"mode":"replace")" + c.more));
    EXPECT_FALSE(r.IsError) << c.name << ": " << r.Content;
    EXPECT_EQ(tmp.Read("r.txt"), c.want_file) << c.name;
    EXPECT_EQ(r.Content, Numbered(c.want_file, c.from, c.to)) << c.name;
  }
}

TEST(EditTest, LineRange) {
  testing::TempDir tmp;
  struct Case {
    std::string name;
    int lines;
    std::string more;
    std::string want;  // the new file, or the refusal
    int from = 0, to = 0;
  };
  std::vector<Case> cases = {
      {"delete two", 10, R"(,"start_line":3,"end_line":4)", "l1\nl2\nl5\nl6\nl7\nl8\nl9\nl10", 1, 7},
      {"replace one with two", 10, R"(,"start_line":10,"end_line":10,"new_content":"a\nb")",
       Lines(9) + "\na\nb", 5, 11},
      {"delete the tail", 3, R"(,"start_line":2,"end_line":3)", "l1", 1, 1},
      {"delete everything", 3, R"(,"start_line":1,"end_line":3)", "", 1, 1},
      {"half is allowed", 20, R"(,"start_line":1,"end_line":10,"new_content":"x")", "x\n" + Lines(20).substr(Lines(10).size() + 1), 1, 6},
      {"more than half is refused", 20, R"(,"start_line":1,"end_line":11,"new_content":"x")",
       "line_range replaces 11 of 20 lines (55%). For large edits set confirmed=true, or use smaller ranges."},
      {"confirmed", 20, R"(,"start_line":1,"end_line":11,"new_content":"x","confirmed":true)",
       "x\n" + Lines(20).substr(Lines(11).size() + 1), 1, 6},
      {"small files are never refused", 19, R"(,"start_line":1,"end_line":19,"new_content":"x")", "x", 1, 1},
      {"end beyond the file", 30, R"(,"start_line":25,"end_line":1000,"new_content":"end")", Lines(24) + "\nend",
       20, 25},
      {"end beyond the file, most of it", 30, R"(,"start_line":10,"end_line":1000)",
       "line_range replaces 21 of 30 lines (70%). For large edits set confirmed=true, or use smaller ranges."},
      {"start zero", 5, R"(,"start_line":0,"end_line":1)", "start_line must be >= 1"},
      {"end before start", 5, R"(,"start_line":3,"end_line":2)", "end_line must be >= start_line"},
      {"start beyond", 30, R"(,"start_line":31,"end_line":40)", "start_line 31 exceeds file length (30 lines)"},
  };
  for (const auto& c : cases) {
    std::string p = tmp.Write("f.txt", Lines(c.lines));
    Result r = Call(Args(p, R"(,"mode":"line_range")" + c.more));
    if (c.from == 0) {
      EXPECT_EQ(r, ErrorResult(c.want)) << c.name;
      EXPECT_EQ(tmp.Read("f.txt"), Lines(c.lines)) << c.name;
      continue;
    }
    EXPECT_FALSE(r.IsError) << c.name << ": " << r.Content;
    EXPECT_EQ(tmp.Read("f.txt"), c.want) << c.name;
    EXPECT_EQ(r.Content, Numbered(c.want, c.from, c.to)) << c.name;
  }
}

TEST(EditTest, RefusalsLeaveTheFile) {
  testing::TempDir tmp;
  std::string p = tmp.Write("f.txt", "dup\nx\ndup\n");
  std::string huge = tmp.Write("huge.log", "");
  std::filesystem::resize_file(huge, kMaxFileBytes + 1);
  struct Case {
    std::string args, want;
  };
  std::vector<Case> cases = {
      {Args(p, R"(,"mode":"replace","old_string":"dup","new_string":"y")"),
       "old_string found 2 times, must be unique (include more context)"},
      {Args(p, R"(,"mode":"replace","old_string":"absent","new_string":"y")"), "old_string not found in file"},
      {Args(p, R"(,"mode":"replace","new_string":"y")"), "old_string is required for replace mode"},
      {Args(p, R"(,"mode":"Replace")"), R"(unknown mode "Replace", expected replace or line_range)"},
      {Args(p, "") , R"(unknown mode "", expected replace or line_range)"},
      {Args(tmp.Path("none"), R"(,"mode":"replace")"), "read error: open " + tmp.Path("none") + ": no such file or directory"},
      {Args(tmp.path(), R"(,"mode":"replace")"), "read error: " + tmp.path() + " is not a regular file"},
      {Args("/dev/zero", R"(,"mode":"replace","old_string":"a")"), "read error: /dev/zero is not a regular file"},
      {Args(huge, R"(,"mode":"replace","old_string":"a")"), "file too large to edit (16777217 bytes, limit 16777216 bytes)"},
      {Args(p + "\\u0000x", R"(,"mode":"replace")"), R"(invalid parameters: "path": contains a NUL character)"},
      {R"({"mode":"replace"})", "path is required"},
      {Args(p, R"(,"start_line":"3")"), R"(invalid parameters: "start_line": expected integer, got string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.args), ErrorResult(c.want)) << c.args;
  EXPECT_EQ(tmp.Read("f.txt"), "dup\nx\ndup\n");

  // A write that fails midway keeps the old content.
  std::string big = tmp.Write("big.txt", std::string(2000, 'a') + "MARK");
  Result r = [&] {
    testing::ScopedFileSizeLimit limit(1024);
    return Call(Args(big, R"(,"mode":"replace","old_string":"MARK","new_string":"new")"));
  }();
  EXPECT_EQ(r, ErrorResult("write error: write " + big + ": file too large"));
  EXPECT_EQ(tmp.Read("big.txt"), std::string(2000, 'a') + "MARK");
}

TEST(EditTest, HardLinkedNamesAndNulInText) {
  testing::TempDir tmp;
  std::string twin = tmp.Write("twin.txt", std::string("a\0b\n", 4));
  std::filesystem::create_hard_link(twin, tmp.Path("name.txt"));
  Result r = Call(Args(tmp.Path("name.txt"), R"(,"mode":"replace","old_string":"\u0000","new_string":"-")"));
  EXPECT_EQ(r, Ok("     1|a-b\n     2|\n"));
  EXPECT_EQ(tmp.Read("twin.txt"), "a-b\n");
}

// The preview is the diff the edit would make, and changes nothing; an edit
// that cannot apply says why.
TEST(EditTest, Preview) {
  testing::TempDir tmp;
  std::string p = tmp.Write("a.txt", "one\ntwo\nthree\n");
  auto t = New();
  struct Case {
    std::string args, want;
  };
  const Case cases[] = {
      {R"({"path":")" + p + R"(","mode":"replace","old_string":"two","new_string":"2"})",
       "--- a/" + p + "\n+++ b/" + p + "\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n"},
      {R"({"path":")" + p + R"(","mode":"line_range","start_line":3,"end_line":3,"new_content":"3"})",
       "--- a/" + p + "\n+++ b/" + p + "\n@@ -1,3 +1,3 @@\n one\n two\n-three\n+3\n"},
      {R"({"path":")" + p + R"(","mode":"replace","old_string":"four","new_string":"4"})",
       "the edit will fail: old_string not found in file"},
      {R"({"path":")" + tmp.Path("none.txt") + R"(","mode":"replace","old_string":"a","new_string":"b"})",
       "the edit will fail: read error: open " + tmp.Path("none.txt") + ": no such file or directory"},
      {R"({"path":")" + p + R"(","mode":"replace","old_string":"two","new_string":"two"})", "the edit changes nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(t->Preview(c.args), c.want) << c.args;
  EXPECT_EQ(tmp.Read("a.txt"), "one\ntwo\nthree\n");
  EXPECT_TRUE(t->NeedsConfirm("{}"));
}

TEST(EditTest, Label) {
  auto t = New();
  EXPECT_EQ(t->FormatCall(R"({"path":"src/x.cpp","mode":"replace"})"), "edit src/x.cpp");
  EXPECT_EQ(t->FormatCall("nope"), "edit");
  EXPECT_TRUE(t->NeedsConfirm("{}"));
  EXPECT_FALSE(t->IsReadOnly());
}

}  // namespace
}  // namespace navri::tool::edit
