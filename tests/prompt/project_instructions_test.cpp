/*
 * Checks how AGENTS.md files are gathered for the prompt. Inside a repository, marked by a .git
 * folder, the files from the root down to the working folder are read in that order. Outside a
 * repository, only the working folder's own file counts. Each file's text appears under a ## path
 * heading. The list of files marks entries that were cut, left out or unreadable, and a warning
 * explains each such entry. The text has a cap, 32 KiB unless given, and the cap is spent on the
 * closest files first.
 */
#include "prompt/project_instructions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace navri::prompt {
namespace {

// A repository: .git at its root, the working folder two levels down.
class ProjectInstructionsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(repo_.path() + "/.git"); }
  // Creating the folders again does no harm, so Work can be called more than once in a test.
  std::string Work() const {
    std::filesystem::create_directories(repo_.path() + "/pkg/src");
    return repo_.path() + "/pkg/src";
  }
  testing::TempDir repo_;
};

TEST_F(ProjectInstructionsTest, FilesFromTheRootDownToTheWorkingFolder) {
  std::string root = repo_.Write("AGENTS.md", "Use tabs.\n");
  std::string pkg = repo_.Write("pkg/AGENTS.md", "Use spaces here.");
  ProjectInstructions got = ReadProjectInstructions(Work());
  EXPECT_EQ(got.files, (std::vector<std::string>{root, pkg}));
  EXPECT_TRUE(got.warnings.empty());
  size_t at_root = got.text.find("## " + root + "\n\nUse tabs.\n");
  size_t at_pkg = got.text.find("## " + pkg + "\n\nUse spaces here.\n");
  ASSERT_NE(at_root, std::string::npos) << got.text;
  ASSERT_NE(at_pkg, std::string::npos) << got.text;
  EXPECT_LT(at_root, at_pkg);  // the closer file comes later
}

TEST_F(ProjectInstructionsTest, OutsideARepositoryOnlyTheWorkingFolder) {
  testing::TempDir outside;
  outside.Write("AGENTS.md", "parent");
  std::string own = outside.Write("work/AGENTS.md", "own");
  // Without .git, the parent of work is not part of a repository, so its file is ignored.
  EXPECT_EQ(ReadProjectInstructions(outside.path() + "/work").files, std::vector<std::string>{own});
  EXPECT_TRUE(ReadProjectInstructions(repo_.path()).text.empty());  // no file at all
}

TEST_F(ProjectInstructionsTest, TheCapKeepsTheClosestFilesAndSaysSo) {
  // 30 KiB at the root plus 10 KiB in pkg exceed the 32 KiB cap. pkg, the closer file, is kept
  // whole. The root gets the remaining 22 KiB and is marked (cut) with one warning.
  std::string root = repo_.Write("AGENTS.md", std::string(30 * 1024, 'r'));
  std::string pkg = repo_.Write("pkg/AGENTS.md", std::string(10 * 1024, 'p'));
  ProjectInstructions got = ReadProjectInstructions(Work());
  EXPECT_EQ(got.files, (std::vector<std::string>{root + " (cut)", pkg}));
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0], root + " cut: project instructions are limited to 32 KiB");
  EXPECT_NE(got.text.find(std::string(10 * 1024, 'p')), std::string::npos);
  EXPECT_NE(got.text.find(std::string(22 * 1024, 'r')), std::string::npos);
  EXPECT_EQ(got.text.find(std::string(22 * 1024 + 1, 'r')), std::string::npos);
  // The headings in the text may take the total a little over the cap, so the check allows 1 KiB
  // above it.
  EXPECT_LE(got.text.size(), kProjectInstructionsCap + 1024);

  // A 4 KiB cap is smaller than pkg alone, so pkg is cut and the root is left out entirely, with
  // one warning for each.
  ProjectInstructions tight = ReadProjectInstructions(Work(), 4 * 1024);
  EXPECT_EQ(tight.files, (std::vector<std::string>{root + " (left out)", pkg + " (cut)"}));
  EXPECT_EQ(tight.warnings.size(), 2u);
  EXPECT_EQ(tight.text.find(root), std::string::npos);
}

TEST_F(ProjectInstructionsTest, AFileThatCannotBeReadIsAWarning) {
  // A folder named AGENTS.md cannot be read. It is listed with the reason and a warning, and the
  // files below it are still read.
  std::filesystem::create_directories(repo_.path() + "/AGENTS.md");  // a folder by that name
  std::string pkg = repo_.Write("pkg/AGENTS.md", "readable");
  ProjectInstructions got = ReadProjectInstructions(Work());
  EXPECT_EQ(got.files, (std::vector<std::string>{repo_.path() + "/AGENTS.md (cannot read: is a directory)", pkg}));
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0], "cannot read " + repo_.path() + "/AGENTS.md: is a directory");
  if (::geteuid() != 0) {  // root reads whatever the mode says
    // Once pkg is unreadable too, no text is left, and each failure gives its own warning.
    ASSERT_EQ(::chmod(pkg.c_str(), 0), 0);
    got = ReadProjectInstructions(Work());
    EXPECT_EQ(got.warnings.size(), 2u);
    EXPECT_TRUE(got.text.empty());
  }
}

}  // namespace
}  // namespace navri::prompt
