/*
 * These tests run the write tool on real files in a temporary folder. They check that files are
 * created with their parent folders and that existing files are overwritten only when asked. They
 * check the exact error texts, and that symbolic and hard links still point at the same data after
 * a write. A write that fails partway must keep the old file and leave no extra file. Content may
 * hold NUL bytes. Preview must describe a write without doing it.
 */
#include "tool/write/write.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace navri::tool::write {
namespace {

namespace fs = std::filesystem;

Result Call(const std::string& args) { return New()->Execute(Context::Background(), args).value(); }

// The path is put into the JSON without escaping, so it must hold no quote or backslash.
std::string Args(const std::string& path, const std::string& more) {
  return R"({"path":")" + path + "\"" + more + "}";
}

TEST(WriteTest, CreatesWithParentsAndRefusesToOverwrite) {
  testing::TempDir tmp;
  std::string p = tmp.Path("new/dir/file.txt");
  // "héllo" is 6 bytes because é takes two bytes in UTF-8.
  EXPECT_EQ(Call(Args(p, R"(,"content":"héllo")")), Ok("wrote 6 bytes to " + p));
  EXPECT_EQ(tmp.Read("new/dir/file.txt"), "héllo");
  // The folders created on the way give their owner full access.
  EXPECT_EQ(fs::status(tmp.Path("new/dir")).permissions() & fs::perms::owner_all, fs::perms::owner_all);

  // Without overwrite, and also with overwrite false, an existing file is refused and left
  // unchanged. The message gives its size and path.
  EXPECT_EQ(Call(Args(p, R"(,"content":"other")")),
            ErrorResult("file already exists (6 bytes, " + p + "). To overwrite, set overwrite: true"));
  EXPECT_EQ(Call(Args(p, R"(,"content":"other","overwrite":false)")).IsError, true);
  EXPECT_EQ(tmp.Read("new/dir/file.txt"), "héllo");

  // After setting the mode to 0700, the overwrite must keep exactly that mode rather than apply a
  // new one.
  ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
  EXPECT_EQ(Call(Args(p, R"(,"content":"other","overwrite":true)")), Ok("wrote 5 bytes to " + p));
  EXPECT_EQ(tmp.Read("new/dir/file.txt"), "other");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);

  // Without content, an empty file is written.
  EXPECT_EQ(Call(Args(tmp.Path("empty"), "")), Ok("wrote 0 bytes to " + tmp.Path("empty")));
  EXPECT_TRUE(fs::exists(tmp.Path("empty")));
  // Only file.txt is in the folder, so the earlier writes left no extra file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path("new/dir")), fs::directory_iterator()), 1);
}

TEST(WriteTest, Failures) {
  testing::TempDir tmp;
  std::string file = tmp.Write("plain", "x");
  struct Case {
    std::string args, want;
  };
  // The cases are a missing parent with create_dirs off, a folder as the target, and a file used
  // as a parent folder, which fails at mkdir. The rest are argument errors: no path, wrong types,
  // a NUL in the path, and an array instead of an object.
  std::vector<Case> cases = {
      {Args(tmp.Path("a/b.txt"), R"(,"content":"x","create_dirs":false)"),
       "write error: open " + tmp.Path("a/b.txt") + ": no such file or directory"},
      {Args(tmp.path(), R"(,"content":"x","overwrite":true)"), "write error: open " + tmp.path() + ": is a directory"},
      {Args(file + "/sub/c.txt", R"(,"content":"x")"), "mkdir error: mkdir " + file + ": not a directory"},
      {R"({"content":"x"})", "path is required"},
      {R"({"path":"x","content":5})", R"(invalid parameters: "content": expected string, got number)"},
      {R"({"path":")" + tmp.Path("a") + R"(\u0000.txt","content":"x"})", R"(invalid parameters: "path": contains a NUL character)"},
      {R"({"path":"x","create_dirs":"no"})", R"(invalid parameters: "create_dirs": expected boolean, got string)"},
      {"[]", "invalid parameters: arguments must be a JSON object, got array"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.args), ErrorResult(c.want)) << c.args;
  // No case may create the folder "a", not even the one that failed on its missing parent.
  EXPECT_FALSE(fs::exists(tmp.Path("a")));
}

TEST(WriteTest, LinksStayLinks) {
  testing::TempDir tmp;
  std::string target = tmp.Write("target.txt", "old");
  fs::create_symlink("target.txt", tmp.Path("sym"));
  std::string twin = tmp.Write("twin.txt", "old");
  fs::create_hard_link(twin, tmp.Path("hard"));
  // Both names already exist, so the first call without overwrite must fail before the second call
  // succeeds.
  for (const char* name : {"sym", "hard"}) {
    std::string p = tmp.Path(name);
    EXPECT_EQ(Call(Args(p, R"(,"content":"new")")).IsError, true) << name;  // it exists: overwrite is needed
    EXPECT_EQ(Call(Args(p, R"(,"content":"new","overwrite":true)")), Ok("wrote 3 bytes to " + p)) << name;
  }
  // The link is still a link and the write went to its target.
  EXPECT_TRUE(fs::is_symlink(tmp.Path("sym")));
  EXPECT_EQ(tmp.Read("target.txt"), "new");
  EXPECT_EQ(tmp.Read("twin.txt"), "new");
  // The hard link count stays 2 and both names show the new text, so the data was written where
  // both names point.
  EXPECT_EQ(fs::hard_link_count(twin), 2u);
}

TEST(WriteTest, FullDiskKeepsTheOldFile) {
  testing::TempDir tmp;
  std::string p = tmp.Write("keep.txt", "precious");
  Result r = [&] {
    // The size limit applies only inside this lambda, which keeps the 10000-byte write from
    // finishing.
    testing::ScopedFileSizeLimit limit(1024);
    return Call(Args(p, R"(,"overwrite":true,"content":")" + std::string(10000, 'z') + "\""));
  }();
  EXPECT_EQ(r, ErrorResult("write error: write " + p + ": file too large"));
  // The failed write keeps the old text and leaves no extra file in the folder.
  EXPECT_EQ(tmp.Read("keep.txt"), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(WriteTest, ContentMayHoldNul) {
  testing::TempDir tmp;
  std::string p = tmp.Path("bin.dat");
  EXPECT_EQ(Call(Args(p, R"(,"content":"a\u0000b")")), Ok("wrote 3 bytes to " + p));
  EXPECT_EQ(tmp.Read("bin.dat"), std::string("a\0b", 3));
}

// What a write would do, before it runs: a diff against the file there, or
// for a new file its size and first lines; binary content is not shown.
TEST(WriteTest, Preview) {
  testing::TempDir tmp;
  std::string old_file = tmp.Write("old.txt", "keep\nold line\n");
  std::string bin_file = tmp.Write("bin.dat", std::string("\0\1\2", 3));
  auto t = New();
  auto args = [](const std::string& path, const std::string& content, bool overwrite) {
    return DumpJSON(Json{{"path", path}, {"content", content}, {"overwrite", overwrite}});
  };
  struct Case {
    std::string name, args, want;
  };
  // A new text file shows its byte and line counts and each line with "+". An overwrite shows a
  // unified diff. Content holding NUL bytes counts as binary and is described only by size.
  // old.txt is 14 bytes: "keep\n" is 5 and "old line\n" is 9.
  const Case cases[] = {
      {"new file", args(tmp.Path("n.txt"), "a\nb\n", false), "new file " + tmp.Path("n.txt") + ": 4 bytes, 2 lines\n+a\n+b\n"},
      {"overwrite", args(old_file, "keep\nnew line\n", true),
       "--- a/" + old_file + "\n+++ b/" + old_file + "\n@@ -1,2 +1,2 @@\n keep\n-old line\n+new line\n"},
      {"overwrite not set", args(old_file, "x", false), old_file + " exists and overwrite is not set: the write will fail"},
      {"binary over text", args(old_file, std::string("\0x", 2), true),
       "replaces " + old_file + " (14 bytes) with 2 bytes of binary content"},
      {"text over binary", args(bin_file, "text", true), "replaces " + bin_file + " (3 bytes, binary) with 4 bytes"},
      {"new binary file", args(tmp.Path("n.bin"), std::string("\0\1", 2), false),
       "new file " + tmp.Path("n.bin") + ": binary content, 2 bytes"},
      {"a folder", args(tmp.path(), "x", true), tmp.path() + " is not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(t->Preview(c.args), c.want) << c.name;
  // The preview of a new file must not create it.
  EXPECT_FALSE(fs::exists(tmp.Path("n.txt")));  // a preview writes nothing
}

TEST(WriteTest, Label) {
  auto t = New();
  EXPECT_EQ(t->FormatCall(R"({"path":"a.txt","content":"x"})"), "write a.txt");
  EXPECT_EQ(t->FormatCall(R"({"content":"x"})"), "write");
  EXPECT_FALSE(t->IsReadOnly());
  // Write changes files, so each call needs confirmation.
  EXPECT_TRUE(t->NeedsConfirm("{}"));
}

}  // namespace
}  // namespace navri::tool::write
