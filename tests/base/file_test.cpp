#include "base/file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace navri::file {
namespace {

namespace fs = std::filesystem;

// Makes writes beyond limit bytes fail with EFBIG, the way a full disk fails
// them, for the life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

size_t Entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FileTest, ReadFileLimitsAndErrors) {
  testing::TempDir tmp;
  std::string p = tmp.Write("a.txt", "hello world");
  EXPECT_EQ(ReadFile(p).value(), "hello world");
  EXPECT_EQ(ReadFile(p, 5).value(), "hello");

  auto missing = ReadFile(tmp.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Path("nope") + ": no such file or directory");
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + tmp.path() + ": is a directory");

  // A pipe without a writer reads as empty instead of blocking.
  std::string fifo = tmp.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(fifo).value(), "");
}

TEST(FileTest, WriteFileAtomicReplacesKeepsModeAndFollowsLinks) {
  testing::TempDir tmp;
  std::string p = tmp.Write("script.sh", "old");
  ASSERT_EQ(::chmod(p.c_str(), 0750), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "new content"));
  EXPECT_EQ(tmp.Read("script.sh"), "new content");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, static_cast<fs::perms>(0750));

  fs::create_symlink(p, tmp.Path("link"));
  ASSERT_TRUE(WriteFileAtomic(tmp.Path("link"), "through the link"));
  EXPECT_TRUE(fs::is_symlink(tmp.Path("link")));
  EXPECT_EQ(tmp.Read("script.sh"), "through the link");

  ASSERT_TRUE(WriteFileAtomic(tmp.Path("fixed"), "x", {.mode = 0600, .temp_path = tmp.Path("fixed.tmp")}));
  EXPECT_EQ(tmp.Read("fixed"), "x");
  EXPECT_EQ(Entries(tmp.path()), 3u);  // no staging file left behind
}

// Writing keeps what the user made: a link stays a link, hard-linked names
// stay one file, and the mode stays.
TEST(FileTest, WriteFileAtomicKeepsLinks) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string (*setup)(const testing::TempDir&);  // returns the path written to
    const char* file;                                // where the text must land
  };
  const Case cases[] = {
      {"symbolic link to a file",
       [](const testing::TempDir& t) {
         t.Write("s/target", "old");
         fs::create_symlink("target", t.Path("s/link"));
         return t.Path("s/link");
       },
       "s/target"},
      {"chain of links, the last dangling",
       [](const testing::TempDir& t) {
         fs::create_directories(t.Path("c/sub"));
         fs::create_symlink("sub/next", t.Path("c/first"));
         fs::create_symlink(t.Path("c/made-later"), t.Path("c/sub/next"));
         return t.Path("c/first");
       },
       "c/made-later"},
      {"hard link",
       [](const testing::TempDir& t) {
         std::string twin = t.Write("h/twin", "old");
         fs::create_hard_link(twin, t.Path("h/name"));
         return t.Path("h/name");
       },
       "h/twin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.setup(tmp);
    bool was_link = fs::is_symlink(path);
    ASSERT_EQ(::chmod(path.c_str(), 0640) == 0, fs::exists(path));
    struct stat before {};
    bool existed = ::stat(path.c_str(), &before) == 0;
    ASSERT_TRUE(WriteFileAtomic(path, "new text"));
    EXPECT_EQ(tmp.Read(c.file), "new text");
    EXPECT_EQ(fs::is_symlink(path), was_link);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (existed) {
      EXPECT_EQ(after.st_mode & 07777, 0640u);
      if (before.st_nlink > 1) {
        EXPECT_EQ(after.st_ino, before.st_ino);
      }
    }
  }
  // An ordinary file is still replaced whole, by a rename.
  std::string plain = tmp.Write("plain", "old");
  struct stat before {};
  ASSERT_EQ(::stat(plain.c_str(), &before), 0);
  ASSERT_TRUE(WriteFileAtomic(plain, "new"));
  struct stat after {};
  ASSERT_EQ(::stat(plain.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);

  // Shrinking in place leaves no tail of the old text.
  std::string twin = tmp.Write("long", "a much longer old text");
  fs::create_hard_link(twin, tmp.Path("short"));
  ASSERT_TRUE(WriteFileAtomic(tmp.Path("short"), "brief"));
  EXPECT_EQ(tmp.Read("long"), "brief");
}

TEST(FileTest, WriteFileAtomicFailuresLeaveTheOldFile) {
  testing::TempDir tmp;
  auto dir = WriteFileAtomic(tmp.path(), "x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "open " + tmp.path() + ": is a directory");

  auto no_parent = WriteFileAtomic(tmp.Path("a/b.txt"), "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().Message(), "open " + tmp.Path("a/b.txt") + ": no such file or directory");

  std::string p = tmp.Write("keep.txt", "precious");
  {
    FileSizeLimit full(4096);
    auto r = WriteFileAtomic(p, std::string(100000, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "write " + p + ": file too large");
  }
  EXPECT_EQ(tmp.Read("keep.txt"), "precious");
  EXPECT_EQ(Entries(tmp.path()), 1u);

  // In place, a full disk leaves both names the old text too.
  fs::create_hard_link(p, tmp.Path("twin.txt"));
  {
    FileSizeLimit full(4096);
    auto r = WriteFileAtomic(tmp.Path("twin.txt"), std::string(100000, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "write " + tmp.Path("twin.txt") + ": file too large");
  }
  EXPECT_EQ(tmp.Read("keep.txt"), "precious");
  EXPECT_EQ(tmp.Read("twin.txt"), "precious");

  fs::create_symlink("loop", tmp.Path("loop"));
  auto loop = WriteFileAtomic(tmp.Path("loop"), "x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "open " + tmp.Path("loop") + ": too many levels of symbolic links");
}

TEST(FileTest, MakeDirs) {
  testing::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp.Path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(tmp.Path("a/b/c")));
  EXPECT_TRUE(MakeDirs(tmp.Path("a/b/c/")));
  std::string f = tmp.Write("f", "x");
  auto r = MakeDirs(tmp.Path("f/g/h"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + f + ": not a directory");
}

}  // namespace
}  // namespace navri::file
