#include "engine/ingest/held_back.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/archiving.h"

namespace orderloader::ingest {
namespace {

constexpr int64_t kChangingSize = -1;

}  // namespace

void HeldBack::Load() {
  entries_.clear();
  changed_ = false;
  std::vector<MovingEntry> lines;
  // Only a list of the service's own: a sender's list naming another sender's file as refused
  // would keep it out of every run without a word.
  switch (
      ReadMovingList(fs_, JoinPath(inbox_, kHeldBackListName), "list of files held back", &lines)) {
    case ListRead::kAbsent:
      return;  // the usual case: nothing held back
    case ListRead::kRemoved:
      changed_ = true;  // written afresh at the end of the run
      return;
    case ListRead::kRead:
      break;
  }
  for (MovingEntry& e : lines) {
    entries_[e.name] = Entry{e.info, e.info.size != kChangingSize};
  }
}

void HeldBack::Save() {
  if (!changed_) return;
  const std::string path = JoinPath(inbox_, kHeldBackListName);
  if (entries_.empty()) {
    FileInfo info;
    if (!fs_.Stat(path, &info).ok()) return;
    if (Error err = fs_.Remove(path); !err.ok()) {
      Errorln("Error removing the list of files held back:", err);
    }
    return;
  }
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += MovingLine(name, entries_[name].info);
  // Written aside and renamed into place, so a list is there whole or not at all; 0600 and never
  // through a link, as the service's own files in the inbox are.
  if (Error err = fs_.WriteReplacing(path, text, 0600, /*sync=*/true); !err.ok()) {
    Errorln("Error writing the list of files held back:", err);
    return;
  }
  changed_ = false;
}

bool HeldBack::RefusedUnchanged(const std::string& name, const FileInfo& now) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.refused && SameFile(it->second.info, now);
}

void HeldBack::Refused(const std::string& name, const FileInfo& info) {
  entries_[name] = Entry{info, true};
  changed_ = true;
}

absl::Time HeldBack::ChangingSince(const std::string& name, absl::Time now) {
  auto [it, added] = entries_.try_emplace(name);
  if (added || it->second.refused) {
    // A refused file that is being written again is a new delivery under way.
    it->second = Entry{FileInfo{.size = kChangingSize, .modified = now}, false};
    changed_ = true;
  }
  return it->second.info.modified;
}

void HeldBack::Settled(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.refused) return;
  entries_.erase(it);
  changed_ = true;
}

void HeldBack::Read(const std::string& name) {
  if (entries_.erase(name) > 0) changed_ = true;
}

bool HeldBack::LeftOutLogged(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.refused) return false;
  if (it->second.info.device == 1) return true;
  it->second.info.device = 1;
  changed_ = true;
  return false;
}

void HeldBack::KeepOnly(const absl::flat_hash_set<std::string>& present) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    entries_.erase(it++);
    changed_ = true;
  }
}

}  // namespace orderloader::ingest
