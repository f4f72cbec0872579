#include "base/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace orderloader {
namespace {

using ::testing::StartsWith;

mode_t currentUmask() {
  const mode_t m = umask(0);
  umask(m);
  return m;
}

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
  testsupport::TempDir tmp_{"ol-fs"};
  std::string dir_ = tmp_.path();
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

// A file read in pieces gives its bytes in order, each read at most the size asked for, and the
// same bytes again after a rewind; a missing file fails at the opening, naming it.
TEST_F(PosixFsTest, ReadsInPiecesAndRewinds) {
  std::string want;
  for (int i = 0; i < 5000; ++i) want += std::to_string(i) + ",";
  {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/in.csv", &f).ok());
    ASSERT_TRUE(f->Write(want).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  std::unique_ptr<ReadableFile> in;
  ASSERT_TRUE(fs_.OpenForRead(dir_ + "/in.csv", &in).ok());
  for (size_t piece : {7, 4096}) {
    SCOPED_TRACE(piece);
    std::string got;
    std::vector<char> buf(piece);
    for (;;) {
      size_t n = 0;
      ASSERT_TRUE(in->Read(buf.data(), buf.size(), &n).ok());
      ASSERT_LE(n, piece);
      if (n == 0) break;
      got.append(buf.data(), n);
    }
    EXPECT_EQ(got, want);
    ASSERT_TRUE(in->Rewind().ok());
  }
  EXPECT_EQ(fs_.OpenForRead(dir_ + "/none.csv", &in).message(),
            "open " + dir_ + "/none.csv: no such file or directory");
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
  // Nobody else may write it, or it would no longer count as the service's own.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~currentUmask());
}

// The inbox is writable by the deliverers, and the rejection log's name is predictable: a named
// pipe there must not hold the caller (it would wait for a reader for ever), a link must not
// have us write where it points, and nothing but a file of the service's own is taken.
TEST_F(PosixFsTest, AppendRefusesWhatIsNotTheServicesOwn) {
  const std::string target = dir_ + "/archived.csv";
  {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(target, &f).ok());
    ASSERT_TRUE(f->Write("archived").ok());
    ASSERT_TRUE(f->Close().ok());
  }
  ASSERT_EQ(mkfifo((dir_ + "/fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(symlink("archived.csv", (dir_ + "/link.log").c_str()), 0);
  ASSERT_EQ(symlink("nowhere/new.log", (dir_ + "/dangling.log").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/dir.log").c_str(), 0700), 0);
  {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/shared.log", &f).ok());
    ASSERT_TRUE(f->Close().ok());
    ASSERT_EQ(chmod((dir_ + "/shared.log").c_str(), 0666), 0);
  }
  const std::string me = std::to_string(geteuid());
  struct Case {
    std::string name;
    std::string found;
  };
  const Case kCases[] = {
      {"fifo.log", "a named pipe (owner " + me + ", mode 0600)"},
      {"link.log", "a symbolic link (owner " + me + ", mode 0777)"},
      {"dangling.log", "a symbolic link (owner " + me + ", mode 0777)"},
      {"dir.log", "a directory (owner " + me + ", mode 0700)"},
      {"shared.log", "a regular file that others may write (owner " + me + ", mode 0666)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WritableFile> f;
    const Error err = fs_.OpenForAppend(dir_ + "/" + c.name, &f);
    EXPECT_TRUE(err.Is(kNotOwnFile));
    EXPECT_EQ(err.message(),
              "open " + dir_ + "/" + c.name + ": not the service's own file: " + c.found);
    EXPECT_EQ(f, nullptr);
  }
  std::string content;
  ASSERT_TRUE(fs_.ReadFile(target, &content).ok());
  EXPECT_EQ(content, "archived");
  struct stat st {};
  EXPECT_NE(lstat((dir_ + "/nowhere").c_str(), &st), 0);
}

// Another user's file is sender input, also where this process could write it (as root).
TEST_F(PosixFsTest, AnotherUsersFileIsNeitherReadNorWrittenAsOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string path = dir_ + "/RejectedData_planted.log";
  {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(path, &f).ok());
    ASSERT_TRUE(f->Write("planted").ok());
    ASSERT_TRUE(f->Close().ok());
  }
  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  std::unique_ptr<WritableFile> f;
  const Error appended = fs_.OpenForAppend(path, &f);
  EXPECT_TRUE(appended.Is(kNotOwnFile));
  EXPECT_THAT(std::string(appended.message()),
              StartsWith("open " + path +
                         ": not the service's own file: a regular file of another user (owner "
                         "4242, mode "));
  std::string content;
  FileInfo info;
  const Error read = fs_.ReadOwnFile(path, &content, &info);
  EXPECT_TRUE(read.Is(kNotOwnFile));
  EXPECT_EQ(read.message(), appended.message());
  EXPECT_EQ(content, "");
  EXPECT_EQ(info.owner, 4242u);
  ASSERT_TRUE(fs_.ReadFile(path, &content).ok());
  EXPECT_EQ(content, "planted");
}

// The service's own files are read only when they are its own, and never through a link: a
// link planted at the name of a list would have it read any file the service may read.
TEST_F(PosixFsTest, ReadOwnFileReadsOnlyTheServicesOwn) {
  {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/own", &f).ok());
    ASSERT_TRUE(f->Write("mine\n").ok());
    ASSERT_TRUE(f->Close().ok());
  }
  ASSERT_EQ(symlink("own", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  std::string content;
  FileInfo info;
  ASSERT_TRUE(fs_.ReadOwnFile(dir_ + "/own", &content, &info).ok());
  EXPECT_EQ(content, "mine\n");
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.owner, geteuid());
  for (const char* name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    const Error err = fs_.ReadOwnFile(dir_ + "/" + name, &content, &info);
    EXPECT_TRUE(err.Is(kNotOwnFile)) << err.message();
    EXPECT_EQ(content, "");
  }
  EXPECT_EQ(fs_.ReadOwnFile(dir_ + "/none", &content, &info).message(),
            "open " + dir_ + "/none: no such file or directory");
}

// A file written whole goes to a fresh hidden name beside its target, never through a link:
// a link planted where the temporary file used to go (its target's name and ".tmp") leaves
// what it points at untouched.
TEST_F(PosixFsTest, WriteReplacingFollowsNoLink) {
  const std::string victim = dir_ + "/victim";
  {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(victim, &f).ok());
    ASSERT_TRUE(f->Write("precious").ok());
    ASSERT_TRUE(f->Close().ok());
  }
  const std::string path = dir_ + "/orderloader.prom";
  ASSERT_EQ(symlink("victim", (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(fs_.WriteReplacing(path, "first\n", 0644, /*sync=*/true).ok());
  ASSERT_TRUE(fs_.WriteReplacing(path, "second\n", 0644, /*sync=*/false).ok());
  std::string content;
  ASSERT_TRUE(fs_.ReadFile(victim, &content).ok());
  EXPECT_EQ(content, "precious");
  ASSERT_TRUE(fs_.ReadFile(path, &content).ok());
  EXPECT_EQ(content, "second\n");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // whatever the umask
  std::vector<DirEntry> entries;
  ASSERT_TRUE(fs_.List(dir_, &entries).ok());
  EXPECT_EQ(entries, (std::vector<DirEntry>{{"orderloader.prom", EntryType::kRegular},
                                            {"orderloader.prom.tmp", EntryType::kSymlink},
                                            {"victim", EntryType::kRegular}}));
  // A link at the target itself is replaced by the rename, not written through.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink("victim", path.c_str()), 0);
  ASSERT_TRUE(fs_.WriteReplacing(path, "third\n", 0644, /*sync=*/false).ok());
  ASSERT_TRUE(fs_.ReadFile(victim, &content).ok());
  EXPECT_EQ(content, "precious");
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fs_.WriteReplacing(dir_ + "/missing/x", "x", 0644, false).message().substr(0, 5),
            "open ");
}

// A file a person names is read only when it is a regular file of a sane size: a named pipe
// would wait for a writer for ever, a device never ends.
TEST_F(PosixFsTest, SmallFileReadRefusesWhatIsNoFileAtOnce) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo.yml").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir_ + "/dir.yml").c_str(), 0755), 0);
  for (const auto& [name, size] : {std::pair{"ok.yml", 16}, std::pair{"over.yml", 17}}) {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/" + name, &f).ok());
    ASSERT_TRUE(f->Write(std::string(size, 'x')).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  ASSERT_EQ(symlink("ok.yml", (dir_ + "/link.yml").c_str()), 0);  // followed: a person's choice
  struct Case {
    std::string path, error;
    size_t size;
  };
  const Case kCases[] = {
      {dir_ + "/ok.yml", "", 16},
      {dir_ + "/link.yml", "", 16},
      {dir_ + "/over.yml", "open " + dir_ + "/over.yml: 17 bytes, over the limit of 16", 0},
      {dir_ + "/fifo.yml", "open " + dir_ + "/fifo.yml: a named pipe, not a regular file", 0},
      {dir_ + "/dir.yml", "open " + dir_ + "/dir.yml: a directory, not a regular file", 0},
      {"/dev/zero", "open /dev/zero: a character device, not a regular file", 0},
      {dir_ + "/none.yml", "open " + dir_ + "/none.yml: no such file or directory", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string content = "before";
    EXPECT_EQ(fs_.ReadSmallFile(c.path, 16, &content).message(), c.error);
    EXPECT_EQ(content.size(), c.size);
  }
}

// What a writer needs to take back a failed write and to make a good one durable.
TEST_F(PosixFsTest, AppendKnowsTheSizeItFoundAndTruncatesBackToIt) {
  std::unique_ptr<WritableFile> f;
  ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/log", &f).ok());
  EXPECT_EQ(f->SizeAtOpen(), 0);
  ASSERT_TRUE(f->Write("kept\n").ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->Close().ok());
  ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/log", &f).ok());
  EXPECT_EQ(f->SizeAtOpen(), 5);
  ASSERT_TRUE(f->Write("taken back\n").ok());
  ASSERT_TRUE(f->Truncate(f->SizeAtOpen()).ok());
  ASSERT_TRUE(f->Close().ok());
  std::string content;
  ASSERT_TRUE(fs_.ReadFile(dir_ + "/log", &content).ok());
  EXPECT_EQ(content, "kept\n");
  EXPECT_TRUE(fs_.SyncDir(dir_).ok());
}

// Where the no-replace rename is refused (NFS), the move links and unlinks: the file keeps its
// identity, and an existing name is never overwritten.
TEST_F(PosixFsTest, LinkThenUnlinkMovesWithoutEverReplacing) {
  for (const char* n : {"a", "b"}) {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/" + n, &f).ok());
    ASSERT_TRUE(f->Write(n).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  bool exists = false;
  EXPECT_EQ(LinkThenUnlink(dir_ + "/a", dir_ + "/b", &exists).message(),
            "rename " + dir_ + "/a " + dir_ + "/b: file exists");
  EXPECT_TRUE(exists);
  std::string content;
  ASSERT_TRUE(fs_.ReadFile(dir_ + "/b", &content).ok());
  EXPECT_EQ(content, "b");
  FileInfo before, after;
  ASSERT_TRUE(fs_.Stat(dir_ + "/a", &before).ok());
  ASSERT_TRUE(LinkThenUnlink(dir_ + "/a", dir_ + "/c", &exists).ok());
  EXPECT_FALSE(exists);
  ASSERT_TRUE(fs_.Stat(dir_ + "/c", &after).ok());
  EXPECT_TRUE(SameFile(before, after));
  EXPECT_FALSE(fs_.Stat(dir_ + "/a", &before).ok());
  EXPECT_EQ(LinkThenUnlink(dir_ + "/a", dir_ + "/d", &exists).message(),
            "rename " + dir_ + "/a " + dir_ + "/d: no such file or directory");
}

// A file renamed over a name is another file, though its size and time be the same.
TEST_F(PosixFsTest, StatTellsFilesApartByIdentity) {
  for (const char* n : {"a", "b"}) {
    std::unique_ptr<WritableFile> f;
    ASSERT_TRUE(fs_.OpenForAppend(dir_ + "/" + n, &f).ok());
    ASSERT_TRUE(f->Write("same").ok());
    ASSERT_TRUE(f->Close().ok());
  }
  ASSERT_EQ(::truncate((dir_ + "/a").c_str(), 4), 0);
  FileInfo a, b, again;
  ASSERT_TRUE(fs_.Stat(dir_ + "/a", &a).ok());
  ASSERT_TRUE(fs_.Stat(dir_ + "/b", &b).ok());
  b.modified = a.modified;  // as a copy with its time kept would be
  ASSERT_TRUE(fs_.Stat(dir_ + "/a", &again).ok());
  EXPECT_TRUE(SameFile(a, again));
  EXPECT_FALSE(SameFile(a, b));
}

// The inbox lock: a second taker (another open of the file, as another process's) is refused
// while the first holds it, and gets it once the first lets go. Shared takers share it with one
// another, never with an exclusive one, and the refusal says which kind holds it.
TEST_F(PosixFsTest, LockIsExclusiveOrSharedUntilReleased) {
  const std::string path = dir_ + "/.orderloader.lock";
  constexpr LockMode kEx = LockMode::kExclusive;
  constexpr LockMode kSh = LockMode::kShared;
  std::unique_ptr<FileLock> first, second, third;
  ASSERT_TRUE(fs_.Lock(path, kEx, &first, nullptr).ok());
  EXPECT_TRUE(fs_.Lock(path, kEx, &second, nullptr).Is(kLockHeld));
  EXPECT_TRUE(fs_.Lock(path, kSh, &second, nullptr).Is(kLockHeld));
  EXPECT_EQ(second, nullptr);
  first.reset();
  ASSERT_TRUE(fs_.Lock(path, kSh, &first, nullptr).ok());
  ASSERT_TRUE(fs_.Lock(path, kSh, &second, nullptr).ok());
  EXPECT_TRUE(fs_.Lock(path, kEx, &third, nullptr).Is(kLockHeldShared));
  first.reset();
  second.reset();
  std::string replaced = "stale";
  EXPECT_TRUE(fs_.Lock(path, kEx, &third, &replaced).ok());
  EXPECT_EQ(replaced, "");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~currentUmask());
}

// What a sender put at the lock's name (a link, a directory, a file others may write, another
// user's file) is never taken as the lock: it goes, and a lock of the service's own is made in
// its place, with what was there told to the caller.
TEST_F(PosixFsTest, LockReplacesWhatIsNotTheServicesOwn) {
  const std::string path = dir_ + "/.orderloader.lock";
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
  const std::string me = std::to_string(geteuid());
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string found;
  };
  std::vector<Case> cases = {
      {"link", [&] { ASSERT_EQ(symlink("elsewhere/x", path.c_str()), 0); },
       "a symbolic link (owner " + me + ", mode 0777)"},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       "a directory (owner " + me + ", mode 0700)"},
      {"file others may write",
       [&] {
         ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         ASSERT_EQ(chmod(path.c_str(), 0666), 0);
       },
       "a regular file that others may write (owner " + me + ", mode 0666)"},
  };
  if (geteuid() == 0) {
    cases.push_back({"another user's file",
                     [&] {
                       ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
                       ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
                     },
                     "a regular file of another user (owner 4242, mode 0600)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    std::unique_ptr<FileLock> lock, other;
    std::string replaced;
    ASSERT_TRUE(fs_.Lock(path, LockMode::kExclusive, &lock, &replaced).ok());
    EXPECT_EQ(replaced, "open " + path + ": not the service's own file: " + c.found);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_TRUE(fs_.Lock(path, LockMode::kExclusive, &other, nullptr).Is(kLockHeld));
    lock.reset();
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  std::vector<DirEntry> entries;
  ASSERT_TRUE(fs_.List(dir_ + "/elsewhere", &entries).ok());
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace orderloader
