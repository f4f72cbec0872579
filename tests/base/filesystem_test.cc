#include "base/filesystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace orderloader {
namespace {

TEST(PathTest, JoinAndClean) {
  struct Case {
    std::string_view dir, name, want;
  };
  constexpr Case kCases[] = {
      {"inbox", "a.csv", "inbox/a.csv"},
      {"inbox/", "a.csv", "inbox/a.csv"},
      {"./inbox//x/..", "a.csv", "inbox/a.csv"},
      {"/srv/in", "a.csv", "/srv/in/a.csv"},
      {"", "a.csv", "a.csv"},
      {"/", "a.csv", "/a.csv"},
      {"../in", "a.csv", "../in/a.csv"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.dir));
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
  EXPECT_EQ(BaseName("a/b/c.log"), "c.log");
  EXPECT_EQ(BaseName("c.log"), "c.log");
}

class PosixFsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "ol-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0) << dir_; }
  std::string dir_;
  PosixFileSystem fs_;
};

TEST_F(PosixFsTest, ListsSortedWithOwnTypes) {
  for (const char* n : {"b.csv", "a.csv", "B.csv"}) {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/" + n, &f).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  ASSERT_EQ(mkdir((dir_ + "/d.csv").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a.csv", (dir_ + "/l.csv").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/p.csv").c_str(), 0644), 0);
  std::vector<DirEntry> entries;
  ASSERT_TRUE(fs_.List(dir_, &entries).ok());
  EXPECT_EQ(entries, (std::vector<DirEntry>{{"B.csv", EntryType::kRegular},
                                            {"a.csv", EntryType::kRegular},
                                            {"b.csv", EntryType::kRegular},
                                            {"d.csv", EntryType::kDirectory},
                                            {"l.csv", EntryType::kSymlink},
                                            {"p.csv", EntryType::kOther}}));
}

TEST_F(PosixFsTest, MissingDirectoryNamesThePath) {
  std::vector<DirEntry> entries;
  Error err = fs_.List(dir_ + "/nope", &entries);
  EXPECT_EQ(err.message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(entries.empty());
}

TEST_F(PosixFsTest, RenameNeverReplaces) {
  std::unique_ptr<WritableFile> f;
  ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/a", &f).ok());
  ASSERT_TRUE(f->Write("first").ok());
  ASSERT_TRUE(f->Close().ok());
  ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/b", &f).ok());
  ASSERT_TRUE(f->Write("second").ok());
  ASSERT_TRUE(f->Close().ok());
  bool exists = false;
  Error err = fs_.RenameNoReplace(dir_ + "/a", dir_ + "/b", &exists);
  EXPECT_TRUE(exists);
  EXPECT_EQ(err.message(), "rename " + dir_ + "/a " + dir_ + "/b: file exists");
  std::string content;
  ASSERT_TRUE(fs_.ReadFile(dir_ + "/b", &content).ok());
  EXPECT_EQ(content, "second");
  ASSERT_TRUE(fs_.RenameNoReplace(dir_ + "/a", dir_ + "/c", &exists).ok());
  EXPECT_FALSE(exists);
}

TEST_F(PosixFsTest, AppendKeepsWhatIsThere) {
  for (const char* part : {"one\n", "two\n"}) {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/log", &f).ok());
    ASSERT_TRUE(f->Write(part).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  std::string content;
  ASSERT_TRUE(fs_.ReadFile(dir_ + "/log", &content).ok());
  EXPECT_EQ(content, "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/log").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

}  // namespace
}  // namespace orderloader
