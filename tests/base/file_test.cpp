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
