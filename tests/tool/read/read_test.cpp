#include "tool/read/read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool/read/listing.h"

namespace navri::tool::read {
namespace {

namespace fs = std::filesystem;

Result Call(const std::string& args) { return New()->Execute(Context::Background(), args).value(); }

std::string PathArgs(const std::string& path, const std::string& more = "") {
  return R"({"path":")" + path + "\"" + more + "}";
}

std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + (i < n ? "\n" : "");
  return s;
}

TEST(ReadTest, WindowsOfAThousandLines) {
  testing::TempDir tmp;
  std::string p = tmp.Write("big.txt", Lines(1000));
  struct Case {
    std::string more;
    int first, last;  // 0, 0: nothing shown
    std::string note;
  };
  const std::string note250 = "\n[Lines 1-250 of 1000. Use offset=251 to continue reading.]";
  std::vector<Case> cases = {
      {"", 1, 250, note250},
      {R"(,"offset":0)", 1, 250, note250},
      {R"(,"offset":1)", 1, 250, note250},
      {R"(,"limit":500)", 1, 250, note250},
      {R"(,"limit":0)", 1, 250, note250},
      {R"(,"limit":-4)", 1, 250, note250},
      {R"(,"offset":251,"limit":10)", 251, 260, "\n[Lines 251-260 of 1000. Use offset=261 to continue reading.]"},
      {R"(,"offset":991)", 991, 1000, ""},
      {R"(,"offset":5000)", 0, 0, ""},
  };
  for (const auto& c : cases) {
    Result r = Call(PathArgs(p, c.more));
    ASSERT_FALSE(r.IsError) << r.Content;
    std::string want;
    for (int i = c.first; c.first > 0 && i <= c.last; ++i) want += fmt::format("{:6d}|line {}\n", i, i);
    EXPECT_EQ(r.Content, want + c.note) << c.more;
  }
}

TEST(ReadTest, FinalNewlineAndSpecialFiles) {
  testing::TempDir tmp;
  EXPECT_EQ(Call(PathArgs(tmp.Write("a.txt", "a\nb\n"))).Content, "     1|a\n     2|b\n     3|\n");
  EXPECT_EQ(Call(PathArgs(tmp.Write("empty.txt", ""))).Content, "     1|\n");

  // A pipe without a writer reads as empty; a device that never ends is read up to the cap.
  std::string fifo = tmp.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Call(PathArgs(fifo)), Ok("     1|\n"));
  Result zero = Call(PathArgs("/dev/zero"));
  EXPECT_FALSE(zero.IsError);
  EXPECT_EQ(zero.Content, "     1|" + std::string(kMaxBytes, '\0') + "\n");
}

// The byte cap bounds what one call shows, not how far into a file it may start.
TEST(ReadTest, PastTheByteCap) {
  testing::TempDir tmp;
  // 3000 lines of 100 bytes: 300 KB, and a final empty line.
  std::string big;
  for (int i = 1; i <= 3000; ++i) big += fmt::format("{:<99}\n", "row " + std::to_string(i));
  std::string big_path = tmp.Write("big.txt", big);
  // 250 lines of 2000 bytes: more than the cap within one window.
  std::string wide;
  for (int i = 1; i <= 250; ++i) wide += std::string(1999, 'w') + "\n";
  std::string wide_path = tmp.Write("wide.txt", wide);
  std::string huge_line = std::string(300000, 'x') + "\nsecond\n";
  std::string huge_path = tmp.Write("oneline.txt", huge_line);

  auto rows = [](int first, int last) {
    std::string out;
    for (int i = first; i <= last; ++i) out += fmt::format("{:6d}|{:<99}\n", i, "row " + std::to_string(i));
    return out;
  };
  auto wides = [](int first, int last) {
    std::string out;
    for (int i = first; i <= last; ++i) out += fmt::format("{:6d}|", i) + std::string(1999, 'w') + "\n";
    return out;
  };
  struct Case {
    std::string args, want;
  };
  std::vector<Case> cases = {
      {PathArgs(big_path, R"(,"offset":2900,"limit":10)"),
       rows(2900, 2909) + "\n[Lines 2900-2909 of 3001. Use offset=2910 to continue reading.]"},
      {PathArgs(big_path, R"(,"offset":2995)"), rows(2995, 3000) + "  3001|\n"},
      {PathArgs(big_path, R"(,"offset":3002)"), ""},
      {PathArgs(wide_path),
       wides(1, 131) +
           "\n[Lines 1-131 of 251, stopped at the 262144-byte limit of one call. Use offset=132 to continue reading.]"},
      {PathArgs(wide_path, R"(,"offset":132)"), wides(132, 250) + "   251|\n"},
      {PathArgs(huge_path),
       "     1|" + std::string(kMaxBytes, 'x') +
           "\n\n[Lines 1-1 of 3; line 1 was cut at the 262144-byte limit of one call. Use offset=2 to continue "
           "reading.]"},
      {PathArgs(huge_path, R"(,"offset":2)"), "     2|second\n     3|\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.args), Ok(c.want)) << c.args;
}

TEST(ReadTest, DirectoryEntriesWithReadTypes) {
  testing::TempDir tmp;
  tmp.Write("Makefile", "all:\n");
  tmp.Write("CHANGELOG", std::string(1024, 'c'));
  tmp.Write("data.CSV", "a,b\n");
  tmp.Write(".env", "K=V\n");
  tmp.Write("main.GO", std::string(1048576, 'g'));
  fs::create_directory(tmp.Path("sub"));
  fs::create_symlink("sub", tmp.Path("zlink"));
  EXPECT_EQ(Call(PathArgs(tmp.path())).Content,
            "[file]  .env  4B  Env\n"
            "[file]  CHANGELOG  1.0K\n"
            "[file]  Makefile  5B  Makefile\n"
            "[file]  data.CSV  4B\n"
            "[file]  main.GO  1.0M  Go\n"
            "[dir]   sub/\n"
            "[file]  zlink  3B\n");
  EXPECT_EQ(Call(PathArgs(tmp.Path("sub"))).Content, "");
}

TEST(ReadTest, TypeTablesAndSizes) {
  struct Case {
    std::string name, read, list;
  };
  std::vector<Case> cases = {
      {"CHANGELOG", "", "Changelog"}, {"x.csv", "", "CSV"},        {"x.log", "", "Log"},
      {".gitignore", "", "Git"},      {"x.bash", "", "Shell"},     {"x.sh", "Shell", "Shell"},
      {"README", "Markdown", "Markdown"}, {"README.md", "Markdown", "Markdown"},
      {"Dockerfile", "Dockerfile", "Dockerfile"}, {"app.dockerfile", "Dockerfile", "Dockerfile"},
      {"go.mod", "Go module", "Go module"}, {"noext", "", ""}, {"trailing.", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileType(c.name, TypeTable::kRead), c.read) << c.name;
    EXPECT_EQ(FileType(c.name, TypeTable::kList), c.list) << c.name;
  }
  struct Size {
    int64_t n;
    std::string want;
  };
  for (const auto& s : std::vector<Size>{{0, "0B"}, {1023, "1023B"}, {1024, "1.0K"}, {1536, "1.5K"},
                                         {1048575, "1024.0K"}, {1048576, "1.0M"}, {5767168, "5.5M"}}) {
    EXPECT_EQ(FormatSize(s.n), s.want) << s.n;
  }
}

TEST(ReadTest, BadInput) {
  testing::TempDir tmp;
  fs::create_symlink(tmp.Path("loop2"), tmp.Path("loop1"));
  fs::create_symlink(tmp.Path("loop1"), tmp.Path("loop2"));
  struct Case {
    std::string args, want;
  };
  std::vector<Case> cases = {
      {"{}", "path is required"},
      {R"({"path":null})", "path is required"},
      {R"({"path":7})", R"(invalid parameters: "path": expected string, got number)"},
      {R"({"path":"x","offset":"3"})", R"(invalid parameters: "offset": expected integer, got string)"},
      {"not json", "invalid parameters: "},
      {R"({"path":"notes.txt\u0000/etc/passwd"})", R"(invalid parameters: "path": contains a NUL character)"},
      {PathArgs(tmp.Path("nope")), "stat error: stat " + tmp.Path("nope") + ": no such file or directory"},
      {PathArgs(tmp.Path("loop1")), "stat error: stat " + tmp.Path("loop1") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    Result r = Call(c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_TRUE(r.Content.starts_with(c.want)) << r.Content;
  }
  if (::geteuid() != 0) {
    std::string p = tmp.Write("secret", "s");
    fs::permissions(p, fs::perms::none);
    Result r = Call(PathArgs(p));
    EXPECT_EQ(r.Content, "read error: open " + p + ": permission denied");
  }
}

TEST(ReadTest, RelativePathAndLabel) {
  testing::TempDir tmp;
  tmp.Write("rel.txt", "hello");
  std::string cwd = fs::current_path();
  fs::current_path(tmp.path());
  Result r = Call(R"({"path":"./rel.txt"})");
  fs::current_path(cwd);
  EXPECT_EQ(r.Content, "     1|hello\n");

  auto t = New();
  EXPECT_EQ(t->FormatCall(R"({"path":"src/a/very/long/path/that/is/not/shortened/at/all/by/the/read/tool.cpp"})"),
            "read src/a/very/long/path/that/is/not/shortened/at/all/by/the/read/tool.cpp");
  EXPECT_EQ(t->FormatCall(R"({"path":""})"), "read");
  EXPECT_EQ(t->FormatCall("{"), "read");
  EXPECT_TRUE(t->IsReadOnly());
  EXPECT_FALSE(t->NeedsConfirm("{}"));
  EXPECT_TRUE(IsValidJSON(t->Parameters()));
}

}  // namespace
}  // namespace navri::tool::read
