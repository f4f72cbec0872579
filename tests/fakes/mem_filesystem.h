#pragma once
// An in-memory FileSystem for tests: regular files, directories, symbolic links and "other"
// entries (FIFOs, sockets) by type; any operation on a path can be told to fail; every call is
// recorded. Failures read as PosixFileSystem's do ("open in/a.log: no such file or directory").
// Safe from any thread. Open files and locks keep a reference to the fake, which must outlive them.
// Every file gets an inode number of its own, kept by renames: a file added again under a name is
// another file, as a delivery renamed over it is. Every entry belongs to kUser (the service's
// user) with mode 0644 (directories 0755, links 0777) unless SetOwner says otherwise.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/filesystem.h"
#include "base/strings.h"

namespace orderloader::fakes {

class MemFileSystem final : public FileSystem {
 public:
  // Setup. Missing parent directories are created; an existing entry is replaced.
  void AddDir(std::string_view path) { put(path, nodeOf(EntryType::kDirectory)); }
  void AddFile(std::string_view path, std::string_view content,
               absl::Time modified = absl::UnixEpoch()) {
    Node node = nodeOf(EntryType::kRegular);
    node.content = std::make_shared<std::string>(content);
    node.modified = modified;
    put(path, std::move(node));
  }
  // target is taken relative to the link's directory unless it starts with "/".
  void AddSymlink(std::string_view path, std::string_view target) {
    Node node = nodeOf(EntryType::kSymlink);
    node.target = std::string(target);
    put(path, std::move(node));
  }
  // What StatDir tells of a directory: the file system it lies on, and a refusal to write.
  void SetDevice(std::string_view dir, uint64_t device) {
    std::lock_guard<std::mutex> lock(mu_);
    devices_[CleanPath(dir)] = device;
  }
  void FailWritable(std::string_view dir, std::string_view text) { fail(Op::kWritable, dir, text); }
  // A named pipe: listed with type kOther; opening it for reading fails.
  void AddFifo(std::string_view path) { put(path, nodeOf(EntryType::kOther)); }
  // The user the fake's process runs as (User()), and so the owner of what it creates.
  static constexpr uint32_t kUser = 1000;
  // Gives an existing entry another owner and permission bits, as a sender's file has.
  void SetOwner(std::string_view path, uint32_t owner, uint32_t permissions) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Node* node = find(CleanPath(path))) {
      node->owner = owner;
      node->permissions = permissions;
    }
  }
  // Takes an entry (and what lies below it) away, as another process would; not recorded.
  void Delete(std::string_view path) {
    std::lock_guard<std::mutex> lock(mu_);
    eraseTree(CleanPath(path));
  }

  // Every later call of that kind on that path fails with text. FailList returns the first
  // entriesBefore entries with the error, as a listing that breaks off does.
  void FailList(std::string_view dir, std::string_view text, size_t entriesBefore = 0) {
    fail(Op::kList, dir, text, entriesBefore);
  }
  void FailRead(std::string_view path, std::string_view text) { fail(Op::kRead, path, text); }
  void FailStat(std::string_view path, std::string_view text) { fail(Op::kStat, path, text); }
  void FailOpen(std::string_view path, std::string_view text) { fail(Op::kOpen, path, text); }
  void FailWrite(std::string_view path, std::string_view text) { fail(Op::kWrite, path, text); }
  void FailClose(std::string_view path, std::string_view text) { fail(Op::kClose, path, text); }
  // Fails renames from this path.
  void FailRename(std::string_view from, std::string_view text) { fail(Op::kRename, from, text); }
  void FailRemove(std::string_view path, std::string_view text) { fail(Op::kRemove, path, text); }
  void FailSync(std::string_view path, std::string_view text) { fail(Op::kSync, path, text); }
  void FailLock(std::string_view path, std::string_view text) { fail(Op::kLock, path, text); }
  void ClearFailures() {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.clear();
  }

  // Runs just before each recorded call takes effect, outside the fake's lock, with the call as
  // calls() shows it: a test can change the files between two calls of the code under test.
  void OnCall(std::function<void(const std::string& call)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }

  // Inspection.
  bool Exists(std::string_view path) const {
    std::lock_guard<std::mutex> lock(mu_);
    return nodes_.count(CleanPath(path)) > 0 || isRoot(CleanPath(path));
  }
  // The content of a regular file; "" for anything else.
  std::string Content(std::string_view path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(CleanPath(path));
    if (it == nodes_.end() || !it->second.content) return "";
    return *it->second.content;
  }
  // Every entry's cleaned path, sorted.
  std::vector<std::string> Paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, node] : nodes_) out.push_back(path);
    return out;
  }
  // Calls in order, with paths as the caller gave them: "List in", "ReadFile in/a.log",
  // "Stat p", "OpenForAppend p", "ReadOwnFile p", "WriteReplacing p [sync]", "Write p", "Sync p",
  // "Truncate p", "Close p", "RenameNoReplace a b", "Replace a b", "Remove p", "SyncDir d",
  // "Lock p [shared]".
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  Error List(const std::string& dir, std::vector<DirEntry>* entries) override {
    entries->clear();
    record(StrCat("List ", dir));
    std::lock_guard<std::mutex> lock(mu_);
    std::string clean;
    Error err = resolve(dir, &clean);
    if (err.ok()) {
      const Node* node = find(clean);
      if (node == nullptr && !isRoot(clean)) {
        err = PathError("open", dir, ENOENT);
      } else if (node != nullptr && node->type != EntryType::kDirectory) {
        err = PathError("open", dir, ENOTDIR);
      } else {
        for (const auto& [path, child] : nodes_) {
          if (path != clean && parentOf(path) == clean) {
            entries->push_back(DirEntry{std::string(BaseName(path)), child.type});
          }
        }
        std::sort(entries->begin(), entries->end(),
                  [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
      }
    }
    if (const Failure* f = failure(Op::kList, dir)) {
      if (entries->size() > f->entriesBefore) entries->resize(f->entriesBefore);
      return Error(f->text);
    }
    return err;
  }

  Error ReadFile(const std::string& path, std::string* content) override {
    content->clear();
    record(StrCat("ReadFile ", path));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kRead, path)) return Error(f->text);
    std::string clean;
    if (Error err = resolve(path, &clean); !err.ok()) return err;
    const Node* node = find(clean);
    if (node == nullptr) return PathError("open", path, ENOENT);
    if (node->type == EntryType::kDirectory) return PathError("read", path, EISDIR);
    if (node->type == EntryType::kOther) return PathError("open", path, ENXIO);
    *content = *node->content;
    return {};
  }

  Error Stat(const std::string& path, FileInfo* info) override {
    record(StrCat("Stat ", path));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kStat, path)) return Error(f->text);
    const Node* node = find(CleanPath(path));  // lstat: a link is described, not followed
    if (node == nullptr) return PathError("lstat", path, ENOENT);
    *info = infoOf(*node);
    return {};
  }

  Error ReadOwnFile(const std::string& path, std::string* content, FileInfo* info) override {
    content->clear();
    record(StrCat("ReadOwnFile ", path));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kRead, path)) return Error(f->text);
    const Node* node = find(CleanPath(path));  // O_NOFOLLOW: a link is what is judged
    if (node == nullptr) return PathError("open", path, ENOENT);
    *info = infoOf(*node);
    if (Error err = ownOrRefused(*node, path); !err.ok()) return err;
    *content = *node->content;
    return {};
  }

  Error WriteReplacing(const std::string& path, std::string_view content, uint32_t mode,
                       bool sync) override {
    record(StrCat("WriteReplacing ", path, sync ? " sync" : ""));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kWrite, path)) return Error(f->text);
    const std::string clean = CleanPath(path);
    if (Error err = checkParent(clean, "open", path); !err.ok()) return err;
    if (const Node* node = find(clean); node != nullptr && node->type == EntryType::kDirectory) {
      return Error(StrCat("rename ", path, ": ", ErrnoText(EISDIR)));
    }
    Node created = nodeOf(EntryType::kRegular);  // a new file renamed over the name
    created.content = std::make_shared<std::string>(content);
    created.permissions = mode & 07777;
    nodes_.insert_or_assign(clean, std::move(created));
    return {};
  }

  Error StatDir(const std::string& path, DirStatus* status) override {
    record(StrCat("StatDir ", path));
    std::lock_guard<std::mutex> lock(mu_);
    std::string clean;
    if (Error err = resolve(path, &clean); !err.ok()) return err;
    const Node* node = find(clean);
    const bool root = isRoot(clean) || clean == ".";
    if (node == nullptr && !root) return PathError("stat", path, ENOENT);
    status->isDir = root || node->type == EntryType::kDirectory;
    auto dev = devices_.find(clean);
    status->device = dev == devices_.end() ? 1 : dev->second;
    // One number per directory, however the path spells it.
    status->inode = std::hash<std::string>{}(root ? std::string("/") : clean);
    const Failure* f = failure(Op::kWritable, path);
    status->writable = f == nullptr ? Error() : Error(f->text);
    return {};
  }

  Error OpenForAppend(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    record(StrCat("OpenForAppend ", path));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kOpen, path)) return Error(f->text);
    const std::string clean = CleanPath(path);
    if (Error err = checkParent(clean, "open", path); !err.ok()) return err;
    Node* node = find(clean);
    if (node == nullptr) {
      Node created = nodeOf(EntryType::kRegular);
      created.content = std::make_shared<std::string>();
      node = &nodes_.insert_or_assign(clean, std::move(created)).first->second;
    } else if (Error err = ownOrRefused(*node, path); !err.ok()) {
      return err;  // O_NOFOLLOW, and only the service's own file
    }
    *file = std::make_unique<File>(this, path, node->content);
    return {};
  }

  Error RenameNoReplace(const std::string& from, const std::string& to,
                        bool* targetExists) override {
    *targetExists = false;
    record(StrCat("RenameNoReplace ", from, " ", to));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kRename, from)) return Error(f->text);
    const std::string src = CleanPath(from);
    const std::string dst = CleanPath(to);
    auto renameError = [&](int errnum) {
      return Error(StrCat("rename ", from, " ", to, ": ", ErrnoText(errnum)));
    };
    if (find(src) == nullptr) return renameError(ENOENT);
    if (find(dst) != nullptr || isRoot(dst)) {
      *targetExists = true;
      return renameError(EEXIST);
    }
    const Node* parent = find(parentOf(dst));
    if (!isRoot(parentOf(dst)) && parent == nullptr) return renameError(ENOENT);
    if (parent != nullptr && parent->type != EntryType::kDirectory) return renameError(ENOTDIR);
    // The entry and, for a directory, everything below it move together.
    std::vector<std::pair<std::string, Node>> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == src || isBelow(it->first, src)) {
        moved.emplace_back(dst + it->first.substr(src.size()), std::move(it->second));
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, node] : moved) nodes_.insert_or_assign(path, std::move(node));
    return {};
  }

  Error Replace(const std::string& from, const std::string& to) override {
    record(StrCat("Replace ", from, " ", to));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kRename, from)) return Error(f->text);
    const std::string src = CleanPath(from);
    const std::string dst = CleanPath(to);
    const Node* node = find(src);
    if (node == nullptr) return Error(StrCat("rename ", from, " ", to, ": ", ErrnoText(ENOENT)));
    if (node->type == EntryType::kDirectory) {
      return Error(StrCat("rename ", from, " ", to, ": ", ErrnoText(EISDIR)));
    }
    Node moved = std::move(nodes_[src]);
    nodes_.erase(src);
    nodes_.insert_or_assign(dst, std::move(moved));
    return {};
  }

  Error SyncDir(const std::string& dir) override {
    record(StrCat("SyncDir ", dir));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kSync, dir)) return Error(f->text);
    return {};
  }

  Error Lock(const std::string& path, LockMode mode, std::unique_ptr<FileLock>* lock,
             std::string* replaced) override {
    record(StrCat("Lock ", path, mode == LockMode::kShared ? " shared" : ""));
    if (replaced != nullptr) replaced->clear();
    std::lock_guard<std::mutex> guard(mu_);
    if (const Failure* f = failure(Op::kLock, path)) return Error(f->text);
    const std::string clean = CleanPath(path);
    if (Error err = checkParent(clean, "open", path); !err.ok()) return err;
    if (const Node* node = find(clean)) {
      if (Error err = ownOrRefused(*node, path); !err.ok()) {
        if (replaced != nullptr) *replaced = std::string(err.message());
        eraseTree(clean);
      }
    }
    auto held = locked_.find(clean);
    if (held != locked_.end()) {
      if (held->second.exclusive) return kLockHeld;
      if (mode == LockMode::kExclusive) return kLockHeldShared;
    }
    if (find(clean) == nullptr) {
      Node created = nodeOf(EntryType::kRegular);
      created.content = std::make_shared<std::string>();
      created.permissions = 0600;
      nodes_.insert_or_assign(clean, std::move(created));
    }
    Holders& holders = locked_[clean];
    holders.exclusive = mode == LockMode::kExclusive;
    ++holders.count;
    *lock = std::make_unique<HeldLock>(this, clean);
    return {};
  }

  uint32_t User() const override { return kUser; }

  // Whether a lock on path is held now, in any mode.
  bool Locked(std::string_view path) const {
    std::lock_guard<std::mutex> lock(mu_);
    return locked_.count(CleanPath(path)) > 0;
  }

  Error Remove(const std::string& path) override {
    record(StrCat("Remove ", path));
    std::lock_guard<std::mutex> lock(mu_);
    if (const Failure* f = failure(Op::kRemove, path)) return Error(f->text);
    const std::string clean = CleanPath(path);
    const Node* node = find(clean);
    if (node == nullptr) return PathError("remove", path, ENOENT);
    if (node->type == EntryType::kDirectory) {
      for (const auto& [other, unused] : nodes_) {
        if (isBelow(other, clean)) return PathError("remove", path, ENOTEMPTY);
      }
    }
    nodes_.erase(clean);  // a link goes, its target stays
    return {};
  }

 private:
  enum class Op {
    kList,
    kRead,
    kStat,
    kOpen,
    kWrite,
    kSync,
    kClose,
    kRename,
    kRemove,
    kLock,
    kWritable
  };

  struct Node {
    uint64_t inode = 0;  // given by nodeOf
    EntryType type = EntryType::kOther;
    std::shared_ptr<std::string> content;  // regular files; shared with open files
    std::string target;                    // symbolic links
    absl::Time modified = absl::UnixEpoch();
    uint32_t owner = kUser;
    uint32_t permissions = 0644;
  };

  static Node nodeOf(EntryType type) {
    static std::atomic<uint64_t> lastInode{0};
    Node node;
    node.inode = ++lastInode;
    node.type = type;
    if (type == EntryType::kDirectory) node.permissions = 0755;
    if (type == EntryType::kSymlink) node.permissions = 0777;
    return node;
  }

  static uint32_t modeOf(const Node& node) {
    switch (node.type) {
      case EntryType::kRegular:
        return S_IFREG | node.permissions;
      case EntryType::kDirectory:
        return S_IFDIR | node.permissions;
      case EntryType::kSymlink:
        return S_IFLNK | node.permissions;
      case EntryType::kOther:
        break;
    }
    return S_IFIFO | node.permissions;
  }

  static FileInfo infoOf(const Node& node) {
    FileInfo info;
    info.size = node.content ? static_cast<int64_t>(node.content->size())
                             : static_cast<int64_t>(node.target.size());
    info.modified = node.modified;
    info.device = 1;
    info.inode = node.inode;
    info.owner = node.owner;
    info.mode = modeOf(node);
    return info;
  }

  // As PosixFileSystem refuses what is not the service's own.
  static Error ownOrRefused(const Node& node, std::string_view path) {
    const std::string reason = NotOwnFile(infoOf(node), kUser);
    if (reason.empty()) return {};
    return Error(kNotOwnFile, StrCat("open ", path, ": ", kNotOwnFile.text, ": ", reason));
  }

  struct Holders {
    bool exclusive = false;
    int count = 0;
  };

  class HeldLock final : public FileLock {
   public:
    HeldLock(MemFileSystem* fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    HeldLock(const HeldLock&) = delete;  // one holder releases it, once
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() override {
      std::lock_guard<std::mutex> lock(fs_->mu_);
      if (auto it = fs_->locked_.find(path_); it != fs_->locked_.end() && --it->second.count == 0) {
        fs_->locked_.erase(it);
      }
    }

   private:
    MemFileSystem* fs_;
    std::string path_;
  };

  struct Failure {
    std::string text;
    size_t entriesBefore = 0;
  };

  // Writes go to the file's content even after a rename or removal, as on a real inode.
  class File final : public WritableFile {
   public:
    File(MemFileSystem* fs, std::string path, std::shared_ptr<std::string> content)
        : fs_(fs),
          path_(std::move(path)),
          content_(std::move(content)),
          sizeAtOpen_(static_cast<int64_t>(content_->size())) {}
    Error Write(std::string_view data) override {
      fs_->record(StrCat("Write ", path_));
      std::lock_guard<std::mutex> lock(fs_->mu_);
      if (closed_) return PathError("write", path_, EBADF);
      if (const Failure* f = fs_->failure(Op::kWrite, path_)) return Error(f->text);
      content_->append(data);
      return {};
    }
    Error Sync() override {
      fs_->record(StrCat("Sync ", path_));
      std::lock_guard<std::mutex> lock(fs_->mu_);
      if (closed_) return PathError("fsync", path_, EBADF);
      if (const Failure* f = fs_->failure(Op::kSync, path_)) return Error(f->text);
      return {};
    }
    Error Truncate(int64_t size) override {
      fs_->record(StrCat("Truncate ", path_));
      std::lock_guard<std::mutex> lock(fs_->mu_);
      if (closed_) return PathError("truncate", path_, EBADF);
      content_->resize(static_cast<size_t>(size));
      return {};
    }
    int64_t SizeAtOpen() const override { return sizeAtOpen_; }
    Error Close() override {
      fs_->record(StrCat("Close ", path_));
      std::lock_guard<std::mutex> lock(fs_->mu_);
      if (closed_) return {};  // as PosixFileSystem: closing twice is harmless
      closed_ = true;
      if (const Failure* f = fs_->failure(Op::kClose, path_)) return Error(f->text);
      return {};
    }

   private:
    MemFileSystem* fs_;
    std::string path_;
    std::shared_ptr<std::string> content_;
    int64_t sizeAtOpen_;
    bool closed_ = false;
  };

  static bool isRoot(const std::string& clean) { return clean == "." || clean == "/"; }
  static std::string parentOf(const std::string& clean) {
    const size_t slash = clean.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return clean.substr(0, slash);
  }
  static bool isBelow(const std::string& path, const std::string& dir) {
    if (dir == "/") return path.size() > 1 && path[0] == '/';
    if (dir == ".") return path[0] != '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
  }

  void record(std::string call) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
      hook = hook_;
    }
    if (hook) hook(call);
  }

  void fail(Op op, std::string_view path, std::string_view text, size_t entriesBefore = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_[{op, CleanPath(path)}] = Failure{std::string(text), entriesBefore};
  }
  const Failure* failure(Op op, std::string_view path) const {
    auto it = failures_.find({op, CleanPath(path)});
    return it == failures_.end() ? nullptr : &it->second;
  }

  Node* find(const std::string& clean) {
    auto it = nodes_.find(clean);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  const Node* find(const std::string& clean) const {
    auto it = nodes_.find(clean);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  // Follows symbolic links at the end of path, as open(2) does.
  Error resolve(const std::string& path, std::string* clean) const {
    *clean = CleanPath(path);
    for (int hops = 0; hops < 8; ++hops) {
      const Node* node = find(*clean);
      if (node == nullptr || node->type != EntryType::kSymlink) return {};
      *clean = node->target.starts_with("/") ? CleanPath(node->target)
                                             : JoinPath(parentOf(*clean), node->target);
    }
    return PathError("open", path, ELOOP);
  }

  Error checkParent(const std::string& clean, std::string_view op, std::string_view path) const {
    const std::string parent = parentOf(clean);
    if (isRoot(parent)) return {};
    const Node* node = find(parent);
    if (node == nullptr) return PathError(op, path, ENOENT);
    if (node->type != EntryType::kDirectory) return PathError(op, path, ENOTDIR);
    return {};
  }

  void put(std::string_view path, Node node) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string clean = CleanPath(path);
    for (std::string dir = parentOf(clean); !isRoot(dir); dir = parentOf(dir)) {
      if (find(dir) == nullptr) nodes_.emplace(dir, nodeOf(EntryType::kDirectory));
    }
    const Node* existing = find(clean);
    if (existing != nullptr && existing->type == EntryType::kDirectory &&
        node.type == EntryType::kDirectory) {
      return;  // already there, with whatever it holds
    }
    eraseTree(clean);
    nodes_.insert_or_assign(clean, std::move(node));
  }

  void eraseTree(const std::string& clean) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      it = it->first == clean || isBelow(it->first, clean) ? nodes_.erase(it) : std::next(it);
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;  // by cleaned path; "." and "/" exist without an entry
  std::map<std::pair<Op, std::string>, Failure> failures_;
  std::map<std::string, uint64_t> devices_;
  std::vector<std::string> calls_;
  std::function<void(const std::string&)> hook_;
  std::map<std::string, Holders> locked_;  // by cleaned path, the locks held
};

}  // namespace orderloader::fakes
