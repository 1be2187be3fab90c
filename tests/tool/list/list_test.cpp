#include "tool/list/list.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace navri::tool::list {
namespace {

namespace fs = std::filesystem;

Result Call(const std::string& args) { return New()->Execute(Context::Background(), args).value(); }

std::string PathArgs(const std::string& path, const std::string& more = "") {
  return R"({"path":")" + path + "\"" + more + "}";
}

// a/ b/ c/ d/ deep.txt, with hidden entries and a link back to the top.
void MakeTree(const testing::TempDir& tmp) {
  tmp.Write("CHANGELOG", "x");
  tmp.Write("notes.csv", "1,2\n");
  tmp.Write(".hidden/inside.txt", "h");
  tmp.Write("a/one.go", "package a\n");
  tmp.Write("a/.git/config", "c");
  tmp.Write("a/b/c/d/deep.txt", "deep");
  fs::create_directory_symlink(tmp.path(), tmp.Path("a/up"));
}

TEST(ListTest, FlatListing) {
  testing::TempDir tmp;
  MakeTree(tmp);
  EXPECT_EQ(Call(PathArgs(tmp.path())).Content,
            "[dir]   .hidden/\n"
            "[file]  CHANGELOG  1B  Changelog\n"
            "[dir]   a/\n"
            "[file]  notes.csv  4B  CSV\n");
}

TEST(ListTest, RecursiveDepthsSkipHiddenAndDoNotFollowLinks) {
  testing::TempDir tmp;
  MakeTree(tmp);
  std::string link_size = std::to_string(tmp.path().size()) + "B";
  struct Case {
    std::string more, want;
  };
  std::vector<Case> cases = {
      {R"(,"recursive":true,"max_depth":1)",
       "[file]  CHANGELOG  1B  Changelog\n"
       "[dir]   a/\n"
       "[file]  notes.csv  4B  CSV\n"},
      {R"(,"recursive":true)",  // depth 3
       "[file]  CHANGELOG  1B  Changelog\n"
       "[dir]   a/\n"
       "  [dir]   b/\n"
       "    [dir]   c/\n"
       "  [file]  one.go  10B  Go\n"
       "  [file]  up  " + link_size + "\n"
       "[file]  notes.csv  4B  CSV\n"},
      {R"(,"recursive":true,"max_depth":0)", ""},  // same as 3, filled below
      {R"(,"recursive":true,"max_depth":10)",
       "[file]  CHANGELOG  1B  Changelog\n"
       "[dir]   a/\n"
       "  [dir]   b/\n"
       "    [dir]   c/\n"
       "      [dir]   d/\n"
       "        [file]  deep.txt  4B  Text\n"
       "  [file]  one.go  10B  Go\n"
       "  [file]  up  " + link_size + "\n"
       "[file]  notes.csv  4B  CSV\n"},
      {R"(,"recursive":false,"max_depth":10)", Call(PathArgs(tmp.path())).Content},
  };
  cases[2].want = cases[1].want;
  for (const auto& c : cases) {
    Result r = Call(PathArgs(tmp.path(), c.more));
    EXPECT_FALSE(r.IsError);
    EXPECT_EQ(r.Content, c.want) << c.more;
  }
}

TEST(ListTest, Errors) {
  testing::TempDir tmp;
  std::string file = tmp.Write("f.txt", "x");
  EXPECT_EQ(Call(PathArgs(file)).Content, file + " is not a directory");
  EXPECT_EQ(Call(PathArgs(tmp.Path("none"))).Content,
            "stat error: stat " + tmp.Path("none") + ": no such file or directory");
  EXPECT_EQ(Call(R"({"path":""})").Content, "path is required");
  EXPECT_EQ(Call(R"({"path":"x","recursive":"yes"})").Content,
            R"(invalid parameters: "recursive": expected boolean, got string)");
  if (::geteuid() != 0) {
    tmp.Write("locked/inner/x.txt", "x");
    fs::permissions(tmp.Path("locked/inner"), fs::perms::none);
    EXPECT_EQ(Call(PathArgs(tmp.Path("locked"), R"(,"recursive":true)")).Content, "[dir]   inner/\n");
    fs::permissions(tmp.Path("locked"), fs::perms::none);
    EXPECT_EQ(Call(PathArgs(tmp.Path("locked"), R"(,"recursive":true)")).Content,
              "walk error: open " + tmp.Path("locked") + ": permission denied");
  }
  auto t = New();
  EXPECT_EQ(t->FormatCall(R"({"path":"src"})"), "list src");
  EXPECT_EQ(t->FormatCall(R"({"path":1})"), "list");
}

}  // namespace
}  // namespace navri::tool::list
