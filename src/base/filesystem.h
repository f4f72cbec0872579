#pragma once
// The file-system operations the service needs, behind one narrow interface so the engine is
// tested on an in-memory fake. PosixFileSystem is the real side; only main() builds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"

namespace orderloader {

// The entry's own type: a symbolic link is a link, whatever it points at.
enum class EntryType { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  bool operator==(const DirEntry&) const = default;
};

struct FileInfo {
  int64_t size = 0;
  absl::Time modified;
  // Which file it is: a file renamed over the name, or written anew, differs here or above.
  uint64_t device = 0;
  uint64_t inode = 0;
  // Whose it is and what: the owner's user id, and the type and permission bits (st_mode).
  uint32_t owner = 0;
  uint32_t mode = 0;
  bool operator==(const FileInfo&) const = default;
};

// The inbox is written by others, so a file there is the service's own only when it is a regular
// file of the service's user that nobody else may write; anything else at one of its names
// (a link, a named pipe, a directory, another user's file) is sender input.
// Empty when info describes such a file of `user`; otherwise what is wrong with it, as
// "a directory (owner 4242, mode 0755)".
std::string NotOwnFile(const FileInfo& info, uint32_t user);
// What the service's own files in shared directories are refused with: the text says which
// file and what it is ("open in/.orderloader.lock: not the service's own file: a directory
// (owner 4242, mode 0755)").
inline constexpr Sentinel kNotOwnFile{"not the service's own file"};

// A directory as a start-up check sees it, links followed.
struct DirStatus {
  bool isDir = false;
  uint64_t device = 0;  // the file system it lies on
  uint64_t inode = 0;   // with device, which directory it is, however the path names it
  // Whether this process may create and rename entries in it; otherwise the reason.
  Error writable;
};
// Whether two looks at a name saw the same file with the same bytes: the same file (device,
// inode), the same size and modification time.
bool SameFile(const FileInfo& a, const FileInfo& b);

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // One write of all bytes (a short write is retried for the rest).
  virtual Error Write(std::string_view data) = 0;
  // Makes what was written durable (fsync).
  virtual Error Sync() = 0;
  // Cuts the file back to size bytes: what a failed or undone write left is taken back.
  virtual Error Truncate(int64_t size) = 0;
  // The size the file had when it was opened, before anything this writer wrote.
  virtual int64_t SizeAtOpen() const = 0;
  virtual Error Close() = 0;
};

// A file read from its start in pieces, so that a large file never has to be held whole.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to size bytes into buf from where the last read ended; *got is 0 only at the end.
  virtual Error Read(char* buf, size_t size, size_t* got) = 0;
  // Back to the start, for another pass over the same bytes.
  virtual Error Rewind() = 0;
};

// An advisory lock, held until this object goes.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Exclusive: one holder and nobody else. Shared: any number of shared holders together, but
// never beside an exclusive one.
enum class LockMode { kExclusive, kShared };

// Lock: another process holds the lock exclusively.
inline constexpr Sentinel kLockHeld{"locked by another process"};
// Lock: asked exclusive, and other processes hold the lock shared.
inline constexpr Sentinel kLockHeldShared{"locked shared by other processes"};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Every entry of dir sorted by name in byte order. On failure, the entries read before it.
  virtual Error List(const std::string& dir, std::vector<DirEntry>* entries) = 0;
  virtual Error ReadFile(const std::string& path, std::string* content) = 0;
  // Reads a file that a person names (the configuration) whole: only a regular file (links
  // followed) of at most maxBytes. Anything else fails at once with the path and what is there
  // ("open /dev/zero: a character device, not a regular file"), never waiting for a named
  // pipe's writer nor reading an endless device. By default ReadFile with the size checked,
  // which is all a file system held in memory can be.
  virtual Error ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content);
  // Opens the file to be read in pieces. By default it is read whole by ReadFile and handed
  // out from memory, which is what a file system held in memory does anyway.
  virtual Error OpenForRead(const std::string& path, std::unique_ptr<ReadableFile>* file);
  virtual Error Stat(const std::string& path, FileInfo* info) = 0;
  // Creates the file with mode 0644 (narrowed by the umask), or opens it for appending when it
  // exists already, so nothing in it is ever overwritten. Never follows a symbolic link, never
  // waits (a named pipe at the name cannot hold the caller) and takes nothing but the service's
  // own file (NotOwnFile), else kNotOwnFile: the inbox is writable by others, who could plant
  // any other thing at a name we write.
  virtual Error OpenForAppend(const std::string& path, std::unique_ptr<WritableFile>* file) = 0;
  // Reads a whole file that is the service's own (NotOwnFile) into *content, opened without
  // following a link or waiting at a named pipe, and judged by what was opened, so that nothing
  // swapped in between a look and the open is read. kNotOwnFile when it is another thing;
  // *info describes what was found in either case.
  virtual Error ReadOwnFile(const std::string& path, std::string* content, FileInfo* info) = 0;
  // Writes content to a new file beside path, under a hidden name of its own created exclusively
  // and never through a link, with exactly mode `mode` (the umask does not narrow it); with
  // `sync` makes it durable; then renames it over path. A reader finds the old content or the new
  // one whole, and nothing planted at any name is written through.
  virtual Error WriteReplacing(const std::string& path, std::string_view content, uint32_t mode,
                               bool sync) = 0;
  // Renames without ever replacing: when `to` exists the rename fails and *targetExists is set.
  virtual Error RenameNoReplace(const std::string& from, const std::string& to,
                                bool* targetExists) = 0;
  // Renames, replacing `to` when it exists: for the service's own files only, never an order
  // file or an archived one.
  virtual Error Replace(const std::string& from, const std::string& to) = 0;
  // Removes the entry at path, never what a link points at; an empty directory too (a sender's,
  // at the name of one of the service's own files).
  virtual Error Remove(const std::string& path) = 0;
  // Describes the directory at path (links followed); fails when nothing is there.
  virtual Error StatDir(const std::string& path, DirStatus* status) = 0;
  // Makes the directory's entries durable: a rename or a new file in it survives a crash.
  virtual Error SyncDir(const std::string& dir) = 0;
  // Takes an advisory lock on path, held while *lock lives: the service's own file (NotOwnFile),
  // created with mode 0600 when missing, never through a link. Anything else at the name is
  // removed and the file made anew; *replaced (when given) then holds the kNotOwnFile text of
  // what was there, else it is emptied. kLockHeld when another process holds the lock
  // exclusively; kLockHeldShared when exclusive was asked and others hold it shared.
  virtual Error Lock(const std::string& path, LockMode mode, std::unique_ptr<FileLock>* lock,
                     std::string* replaced) = 0;
  // The user id the service runs as: the owner of the files it makes.
  virtual uint32_t User() const = 0;
};

class PosixFileSystem final : public FileSystem {
 public:
  Error List(const std::string& dir, std::vector<DirEntry>* entries) override;
  Error ReadFile(const std::string& path, std::string* content) override;
  Error ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content) override;
  Error OpenForRead(const std::string& path, std::unique_ptr<ReadableFile>* file) override;
  Error Stat(const std::string& path, FileInfo* info) override;
  Error OpenForAppend(const std::string& path, std::unique_ptr<WritableFile>* file) override;
  Error ReadOwnFile(const std::string& path, std::string* content, FileInfo* info) override;
  Error WriteReplacing(const std::string& path, std::string_view content, uint32_t mode,
                       bool sync) override;
  Error RenameNoReplace(const std::string& from, const std::string& to,
                        bool* targetExists) override;
  Error Replace(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error StatDir(const std::string& path, DirStatus* status) override;
  Error SyncDir(const std::string& dir) override;
  Error Lock(const std::string& path, LockMode mode, std::unique_ptr<FileLock>* lock,
             std::string* replaced) override;
  uint32_t User() const override;
};

// The move RenameNoReplace falls back to where the file system refuses the no-replace rename
// (NFS answers EINVAL): a hard link at `to`, which fails when `to` exists, then the removal of
// `from`. It never overwrites; when `from` cannot be removed the link is taken back.
Error LinkThenUnlink(const std::string& from, const std::string& to, bool* targetExists);

// Lexical cleaning: no doubled separators, no "." elements, ".." resolved where it can be;
// an empty path is ".".
std::string CleanPath(std::string_view path);
// Joins with one separator and cleans; an empty dir leaves the bare name.
std::string JoinPath(std::string_view dir, std::string_view name);
// The part after the last "/" (the whole path if it holds none).
std::string_view BaseName(std::string_view path);

// "<op> <path>: <reason>" for an errno value, as the file operations report failures.
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace orderloader
