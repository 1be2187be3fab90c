/*
 * Exercises the trust registry kept under a home folder. Inspect collects a project's files, and
 * Check compares them with the stored answers to give a Verdict. Remember stores a yes or no for
 * exactly those files, and Revoke and List manage the entries. Because each check inspects the
 * folder again, an added or changed file turns a kept answer back into kUnknown. The second test
 * covers the registry file's mode after a write and the errors that malformed content raises.
 */
#include "trust/trust.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace navri::trust {
namespace {

// The answer kept for a folder holds for its files exactly as they were.
TEST(TrustTest, AnAnswerHoldsForTheFilesItWasGivenFor) {
  testing::TempDir home, project;
  // Inspects the folder again on every call and returns kUnknown when Inspect or Check fails, so a
  // failure shows both as an expectation error and as a wrong verdict.
  auto verdict = [&] {
    auto files = Inspect(project.path());
    EXPECT_TRUE(files) << files.error().Message();
    auto v = Check(home.path(), *files);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : Verdict::kUnknown;
  };
  auto answer = [&](bool yes) {
    auto files = Inspect(project.path());
    ASSERT_TRUE(files);
    ASSERT_TRUE(Remember(home.path(), *files, yes));
  };
  // An empty project has no files to judge, so no answer is needed yet.
  EXPECT_EQ(verdict(), Verdict::kNoFiles);
  project.Write(".navri/mcp.json", R"({"mcpServers": {}})");
  EXPECT_EQ(verdict(), Verdict::kUnknown);
  answer(true);
  EXPECT_EQ(verdict(), Verdict::kTrusted);
  project.Write(".navri/config.json", "{}");  // a second file appears
  EXPECT_EQ(verdict(), Verdict::kUnknown);
  answer(false);
  EXPECT_EQ(verdict(), Verdict::kDeclined);
  project.Write(".navri/config.json", R"({"llm-model": "m"})");  // changed
  EXPECT_EQ(verdict(), Verdict::kUnknown);
  answer(true);
  EXPECT_EQ(verdict(), Verdict::kTrusted);

  // The path with a trailing "/./" still names the same folder, so the entry is found and removed.
  // The second Revoke then finds nothing and returns false.
  auto gone = Revoke(home.path(), project.path() + "/./");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_EQ(verdict(), Verdict::kUnknown);
  gone = Revoke(home.path(), project.path());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// The list of answers is the user's alone, and a damaged one is an error, not trust.
TEST(TrustTest, TheRegistryIsPrivateAndCheckedWhenRead) {
  testing::TempDir home, project;
  project.Write(".navri/config.json", "{}");
  std::string path = home.Write(".navri/trusted.json", R"({"folders": {}})");
  // Starts the registry world-readable, so the mode check below shows that Remember narrows it to
  // 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto files = Inspect(project.path());
  ASSERT_TRUE(files);
  ASSERT_TRUE(Remember(home.path(), *files, true));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = List(home.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().root, project.path());
  EXPECT_TRUE(listed->front().trusted);

  // Each input must make Check fail with an error naming the registry file: broken JSON, a folders
  // array instead of an object, and a top-level array.
  for (const char* bad : {"{not json", R"({"folders": []})", "[]"}) {
    home.Write(".navri/trusted.json", bad);
    auto v = Check(home.path(), *files);
    ASSERT_FALSE(v) << bad;
    EXPECT_NE(v.error().Message().find(path), std::string::npos) << v.error().Message();
  }
}

}  // namespace
}  // namespace navri::trust
