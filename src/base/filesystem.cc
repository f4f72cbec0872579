#include "base/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/fd.h"
#include "base/strings.h"

namespace orderloader {
namespace {

// DT_UNKNOWN ends up as kOther here too, so List tests for it separately.
EntryType typeOf(unsigned char dType) {
  switch (dType) {
    case DT_REG:
      return EntryType::kRegular;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kSymlink;
    default:
      return EntryType::kOther;
  }
}

EntryType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// Its descriptor comes from OpenForAppend in append mode, so a write lands at the current end of
// the file, also after a Truncate.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(OwnedFd fd, std::string path, int64_t sizeAtOpen)
      : fd_(std::move(fd)), path_(std::move(path)), sizeAtOpen_(sizeAtOpen) {}
  Error Write(std::string_view data) override {
    // write may take fewer bytes than offered: with 10 bytes and a first result of 4, the second
    // call offers the last 6. An error midway leaves the earlier bytes in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error Sync() override {
    if (::fsync(fd_.get()) != 0) return PathError("fsync", path_, errno);
    return {};
  }
  Error Truncate(int64_t size) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      return PathError("truncate", path_, errno);
    }
    return {};
  }
  int64_t SizeAtOpen() const override { return sizeAtOpen_; }
  Error Close() override {
    // Given up before close, so the destructor cannot close the same number again when it may
    // already belong to another file. A second Close finds -1 and succeeds.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return PathError("close", path_, errno);
    return {};
  }

 private:
  OwnedFd fd_;
  std::string path_;
  int64_t sizeAtOpen_;
};

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(OwnedFd fd) : fd_(std::move(fd)) {}  // closing the file releases it

 private:
  OwnedFd fd_;
};

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.modified = absl::TimeFromTimespec(st.st_mtim);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.owner = static_cast<uint32_t>(st.st_uid);
  info.mode = static_cast<uint32_t>(st.st_mode);
  return info;
}

Error notOwn(std::string_view op, std::string_view path, std::string_view reason) {
  return Error(kNotOwnFile, StrCat(op, " ", path, ": ", kNotOwnFile.text, ": ", reason));
}

// After an open that failed with errnum: what is at the name when that is not the service's own
// (a link refused by O_NOFOLLOW, a directory, another user's file we may not open), so that the
// caller can tell it from a failure of its own; otherwise the open's error.
Error openFailure(std::string_view path, int errnum, uint32_t user, FileInfo* info) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) == 0) {
    *info = infoOf(st);
    if (std::string reason = NotOwnFile(*info, user); !reason.empty()) {
      return notOwn("open", path, reason);
    }
  }
  return PathError("open", path, errnum);
}

// Opens path for flags without following a link or waiting at a named pipe, and only when what
// was opened is the service's own; *info describes what was found.
Error openOwn(const std::string& path, int flags, mode_t createMode, OwnedFd* fd, FileInfo* info) {
  const uint32_t user = static_cast<uint32_t>(::geteuid());
  OwnedFd opened(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, createMode));
  if (!opened.valid()) return openFailure(path, errno, user, info);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return PathError("fstat", path, errno);
  *info = infoOf(st);
  if (std::string reason = NotOwnFile(*info, user); !reason.empty()) {
    return notOwn("open", path, reason);
  }
  *fd = std::move(opened);
  return {};
}

// 16 hex digits from the kernel's random source, for names others must not guess ahead; a
// counter stands in should it fail (the names are created exclusively all the same).
std::string randomSuffix() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<uint64_t> counter{0};
    bits = (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return absl::StrFormat("%016x", bits);
}

std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Error tooLarge(std::string_view path, uint64_t size, size_t maxBytes) {
  return Error(StrCat("open ", path, ": ", size, " bytes, over the limit of ", maxBytes));
}

}  // namespace

std::string NotOwnFile(const FileInfo& info, uint32_t user) {
  const mode_t mode = static_cast<mode_t>(info.mode);
  std::string_view what;
  if (S_ISREG(mode)) {
    if (info.owner != user) {
      what = "a regular file of another user";
    } else if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
      what = "a regular file that others may write";
    } else {
      return "";
    }
  } else if (S_ISDIR(mode)) {
    what = "a directory";
  } else if (S_ISLNK(mode)) {
    what = "a symbolic link";
  } else if (S_ISFIFO(mode)) {
    what = "a named pipe";
  } else if (S_ISSOCK(mode)) {
    what = "a socket";
  } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
    what = "a device";
  } else {
    what = "not a regular file";
  }
  return absl::StrFormat("%s (owner %d, mode %04o)", what, info.owner, mode & 07777);
}

// Size and time count as well because a file rewritten in place keeps its device and inode.
bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error(StrCat(op, " ", path, ": ", ErrnoText(errnum)));
}

Error PosixFileSystem::List(const std::string& dir, std::vector<DirEntry>* entries) {
  entries->clear();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  Error err;
  while (true) {
    // readdir returns null both at the end and on failure; only a failure sets errno, so it must
    // be zero before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = PathError("readdirent", dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryType type = typeOf(e->d_type);
    // Some file systems leave the type out of the entry. The extra lookup does not follow links,
    // so a link still reads as kSymlink; if it fails, the entry is listed as kOther.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      type = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                 ? typeOfMode(st.st_mode)
                 : EntryType::kOther;
    }
    entries->push_back(DirEntry{std::string(name), type});
  }
  // Runs after a read error too, so a partial list is also in order.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return err;
}

Error PosixFileSystem::ReadFile(const std::string& path, std::string* content) {
  content->clear();
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st {};
  // The size only saves reallocations. The loop reads until read returns 0, so a failed fstat or a
  // file that has grown since does not cut the content short.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    content->reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before clear, which is not bound to leave errno alone. The caller gets no half-read
      // content.
      int saved = errno;
      content->clear();
      return PathError("read", path, saved);
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  return {};
}

Error FileSystem::ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content) {
  if (Error err = ReadFile(path, content); !err.ok()) return err;
  if (content->size() > maxBytes) {
    const size_t size = content->size();
    content->clear();
    return tooLarge(path, size, maxBytes);
  }
  return {};
}

Error PosixFileSystem::ReadSmallFile(const std::string& path, size_t maxBytes,
                                     std::string* content) {
  content->clear();
  // O_NONBLOCK: a named pipe opens at once instead of waiting for a writer; its type is then
  // refused like any other that is not a regular file.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid()) {
    const int err = errno;
    // A socket cannot be opened at all: say what it is rather than "no such device".
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Error(StrCat("open ", path, ": ", kindOf(st.st_mode), ", not a regular file"));
    }
    return PathError("open", path, err);
  }
  if (::fstat(fd.get(), &st) != 0) return PathError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error(StrCat("open ", path, ": ", kindOf(st.st_mode), ", not a regular file"));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > maxBytes) return tooLarge(path, size, maxBytes);
  // One byte beyond the limit tells a file that grew since fstat.
  content->resize(maxBytes + 1);
  size_t got = 0;
  while (got < content->size()) {
    const ssize_t n = ::read(fd.get(), content->data() + got, content->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      content->clear();
      return PathError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) {
    content->clear();
    return tooLarge(path, got, maxBytes);
  }
  content->resize(got);
  content->shrink_to_fit();
  return {};
}

namespace {

// at_ never passes content_.size(), as a read advances it by at most what is left, so the
// subtraction in Read cannot wrap. For 10 bytes read 4 at a time, *got is 4, 4, 2, then 0.
class MemoryReadableFile final : public ReadableFile {
 public:
  explicit MemoryReadableFile(std::string content) : content_(std::move(content)) {}
  Error Read(char* buf, size_t size, size_t* got) override {
    *got = std::min(size, content_.size() - at_);
    std::memcpy(buf, content_.data() + at_, *got);
    at_ += *got;
    return {};
  }
  Error Rewind() override {
    at_ = 0;
    return {};
  }

 private:
  std::string content_;
  size_t at_ = 0;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(OwnedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Error Read(char* buf, size_t size, size_t* got) override {
    *got = 0;
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, size);
      // A short read is passed on as it is, so callers go on until *got is 0 rather than stop at a
      // buffer that is not full.
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return {};
      }
      if (errno != EINTR) return PathError("read", path_, errno);
    }
  }
  Error Rewind() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return PathError("lseek", path_, errno);
    return {};
  }

 private:
  OwnedFd fd_;
  std::string path_;
};

}  // namespace

Error FileSystem::OpenForRead(const std::string& path, std::unique_ptr<ReadableFile>* file) {
  std::string content;
  if (Error err = ReadFile(path, &content); !err.ok()) return err;
  *file = std::make_unique<MemoryReadableFile>(std::move(content));
  return {};
}

Error PosixFileSystem::OpenForRead(const std::string& path, std::unique_ptr<ReadableFile>* file) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  *file = std::make_unique<PosixReadableFile>(std::move(fd), path);
  return {};
}

Error PosixFileSystem::Stat(const std::string& path, FileInfo* info) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  *info = infoOf(st);
  return {};
}

Error PosixFileSystem::ReadOwnFile(const std::string& path, std::string* content, FileInfo* info) {
  content->clear();
  OwnedFd fd;
  if (Error err = openOwn(path, O_RDONLY, 0, &fd, info); !err.ok()) return err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      content->clear();
      return PathError("read", path, saved);
    }
    if (n == 0) return {};
    content->append(buf, static_cast<size_t>(n));
  }
}

Error PosixFileSystem::WriteReplacing(const std::string& path, std::string_view content,
                                      uint32_t mode, bool sync) {
  // Beside the target, so that the rename stays on one file system and replaces in one step;
  // hidden, so that no pattern of the service picks it; exclusive and not through a link, so that
  // nothing another user put at the name is written to.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string_view base =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 200);
  std::string tmp;
  OwnedFd fd;
  for (int attempt = 0;; ++attempt) {
    tmp = StrCat(dir, ".", base, ".", randomSuffix(), ".tmp");
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode)));
    if (fd.valid()) break;
    if (errno != EEXIST || attempt == 9) return PathError("open", tmp, errno);
  }
  auto fail = [&](std::string_view op, int errnum) {
    ::unlink(tmp.c_str());
    return PathError(op, tmp, errnum);
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && ::fsync(fd.get()) != 0) return fail("fsync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error(StrCat("rename ", tmp, " ", path, ": ", ErrnoText(err)));
  }
  return {};
}

Error PosixFileSystem::StatDir(const std::string& path, DirStatus* status) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  status->isDir = S_ISDIR(st.st_mode);
  status->device = st.st_dev;
  status->inode = st.st_ino;
  // By the real user's rights, as the service user will have them: write to create the
  // rejection logs and archive names, search to reach them.
  status->writable =
      ::access(path.c_str(), W_OK | X_OK) == 0 ? Error() : PathError("access", path, errno);
  return {};
}

Error PosixFileSystem::OpenForAppend(const std::string& path, std::unique_ptr<WritableFile>* file) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a reader for ever, with the job guard
  // held. O_NOFOLLOW: a link would have us create or append to a file anywhere we may write.
  // 0644: a group or others allowed to write would make it no longer the service's own.
  OwnedFd fd;
  FileInfo info;
  if (Error err = openOwn(path, O_RDWR | O_CREAT | O_APPEND, 0644, &fd, &info); !err.ok()) {
    return err;
  }
  *file = std::make_unique<PosixWritableFile>(std::move(fd), path, info.size);
  return {};
}

Error PosixFileSystem::RenameNoReplace(const std::string& from, const std::string& to,
                                       bool* targetExists) {
  *targetExists = false;
  // renameat2 with RENAME_NOREPLACE checks and renames in one step, so a file that appears
  // between a check and the rename can never be overwritten.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /*NOREPLACE*/) ==
      0) {
    return {};
  }
  int err = errno;
  // EINVAL: the file system has no no-replace rename (NFS); ENOSYS: nor has the kernel.
  if (err == EINVAL || err == ENOSYS) return LinkThenUnlink(from, to, targetExists);
  if (err == EEXIST) *targetExists = true;
  return Error(StrCat("rename ", from, " ", to, ": ", ErrnoText(err)));
}

// Between the two steps both names lead to the same file, so its content stays reachable
// throughout. The link must come first: it is the step that fails with EEXIST and so protects an
// existing `to`.
Error LinkThenUnlink(const std::string& from, const std::string& to, bool* targetExists) {
  *targetExists = false;
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) *targetExists = true;
    return Error(StrCat("rename ", from, " ", to, ": ", ErrnoText(err)));
  }
  if (::unlink(from.c_str()) != 0) {
    // Two names for one file would have it read again from the inbox and also kept archived.
    const int err = errno;
    ::unlink(to.c_str());
    return Error(StrCat("rename ", from, " ", to, ": ", ErrnoText(err)));
  }
  return {};
}

// rename swaps the name in one step, so whoever opens `to` meanwhile gets the old file or the new
// one.
Error PosixFileSystem::Replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return Error(StrCat("rename ", from, " ", to, ": ", ErrnoText(errno)));
}

Error PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return {};
  return PathError("remove", path, errno);
}

Error PosixFileSystem::SyncDir(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return PathError("fsync", path, errno);
  return {};
}

namespace {

// Removes what is at path when it is still the file described by `found` (a directory only when
// empty); the inbox's owner may remove any entry of its sticky inbox.
Error removeIfSame(const std::string& path, const FileInfo& found) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // gone already
  if (static_cast<uint64_t>(st.st_dev) != found.device ||
      static_cast<uint64_t>(st.st_ino) != found.inode) {
    return {};  // replaced meanwhile: looked at afresh
  }
  if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) {
    return PathError("remove", path, errno);
  }
  return {};
}

}  // namespace

Error PosixFileSystem::Lock(const std::string& path, LockMode mode, std::unique_ptr<FileLock>* lock,
                            std::string* replaced) {
  if (replaced != nullptr) replaced->clear();
  // A few rounds: a round ends early when another process changed the name meanwhile.
  for (int round = 0; round < 4; ++round) {
    OwnedFd fd;
    FileInfo found;
    // 0600: whoever may open the file may take the lock, so only our own user may open it.
    Error err = openOwn(path, O_RDWR | O_CREAT, 0600, &fd, &found);
    if (err.Is(kNotOwnFile)) {
      // Whoever made it can hold it for ever, or keep us from opening it: it is not a lock of
      // ours. The lock is made anew in its place.
      if (replaced != nullptr) *replaced = std::string(err.message());
      if (Error removed = removeIfSame(path, found); !removed.ok()) return removed;
      continue;
    }
    if (!err.ok()) return err;
    // flock, not fcntl: fcntl locks are per process and dropped by any close of the file.
    const int op = mode == LockMode::kShared ? LOCK_SH : LOCK_EX;
    while (::flock(fd.get(), op | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return PathError("lock", path, errno);
      if (mode == LockMode::kShared) return kLockHeld;
      // Refused exclusive: a shared lock taken at once tells shared holders from a single one.
      while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR) return kLockHeld;
      }
      return kLockHeldShared;
    }
    // The lock is on what was opened: it counts only while that is still the file at the name.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != found.inode ||
        static_cast<uint64_t>(st.st_dev) != found.device) {
      continue;
    }
    *lock = std::make_unique<PosixFileLock>(std::move(fd));
    return {};
  }
  return Error(StrCat("lock ", path, ": the file kept changing"));
}

uint32_t PosixFileSystem::User() const { return static_cast<uint32_t>(::geteuid()); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // i may equal path.size(): after a trailing slash that gives one last empty part, which is
  // skipped, and the next i ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the last kept name. With none left it is dropped under a root, as
      // "/a/../../b" gives "/b", but kept in a relative path, as "../a/.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path whose names cancel out, such as "a/..", leaves nothing and means the current
  // directory.
  if (out.empty()) return ".";
  return out;
}

// Two empty parts give an empty string, not ".". A leading slash in name does not escape dir ("in"
// and "/x" give "in/x"), but ".." does climb: "in" and "../x" give "x".
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(StrCat(dir, "/", name));
}

// A path ending in "/" gives an empty name. The result views the caller's text and must not
// outlive it.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace orderloader
