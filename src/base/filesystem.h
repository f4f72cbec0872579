#pragma once
// The file-system operations the service needs, behind one narrow interface so the engine is
// tested on an in-memory fake. PosixFileSystem is the real side; only main() builds it.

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
};

// A directory as a start-up check sees it, links followed.
struct DirStatus {
  bool isDir = false;
  uint64_t device = 0;  // the file system it lies on
  // Whether this process may create and rename entries in it; otherwise the reason.
  Error writable;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // One write of all bytes (a short write is retried for the rest).
  virtual Error Write(std::string_view data) = 0;
  virtual Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Every entry of dir sorted by name in byte order. On failure, the entries read before it.
  virtual Error List(const std::string& dir, std::vector<DirEntry>* entries) = 0;
  virtual Error ReadFile(const std::string& path, std::string* content) = 0;
  virtual Error Stat(const std::string& path, FileInfo* info) = 0;
  // Creates the file with mode 0666 (narrowed by the umask), or opens it for appending when it
  // exists already, so nothing in it is ever overwritten.
  virtual Error OpenForAppend(const std::string& path, std::unique_ptr<WritableFile>* file) = 0;
  // Renames without ever replacing: when `to` exists the rename fails and *targetExists is set.
  virtual Error RenameNoReplace(const std::string& from, const std::string& to,
                                bool* targetExists) = 0;
  virtual Error Remove(const std::string& path) = 0;
  // Describes the directory at path (links followed); fails when nothing is there.
  virtual Error StatDir(const std::string& path, DirStatus* status) = 0;
};

class PosixFileSystem final : public FileSystem {
 public:
  Error List(const std::string& dir, std::vector<DirEntry>* entries) override;
  Error ReadFile(const std::string& path, std::string* content) override;
  Error Stat(const std::string& path, FileInfo* info) override;
  Error OpenForAppend(const std::string& path, std::unique_ptr<WritableFile>* file) override;
  Error RenameNoReplace(const std::string& from, const std::string& to,
                        bool* targetExists) override;
  Error Remove(const std::string& path) override;
  Error StatDir(const std::string& path, DirStatus* status) override;
};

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
