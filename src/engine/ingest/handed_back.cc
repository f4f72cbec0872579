/*
 * Copies the rows of chosen orders out of inbox files into new files that can be delivered again.
 * Write takes the files one at a time, and collect runs each through a RecordSplitter, gathering
 * matching rows under their header line. Only when every file has been read does writeOne create
 * one output per header, and the folder is synced last. The paths in written_ tie the calls
 * together: until Keep forgets them, TakeBack can still remove those files.
 */
#include "engine/ingest/handed_back.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/csv/reader.h"
#include "base/csv/values.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/ingest/names.h"

namespace orderloader::ingest {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr size_t kPiece = 1 << 20;

// The record without its line end, for comparing header lines of two files.
std::string_view withoutLineEnd(std::string_view record) {
  // The line feed has to go first, since the carriage return is last only after that: "A,B\r\n"
  // becomes "A,B\r" and then "A,B".
  if (record.ends_with('\n')) record.remove_suffix(1);
  if (record.ends_with('\r')) record.remove_suffix(1);
  return record;
}

// The fields of one record the reader took before.
bool fieldsOf(std::string_view record, std::vector<std::string_view>* fields) {
  csv::Reader reader(record);
  return reader.ReadRecord(fields).ok();
}

}  // namespace

// The first record of the file picks the target entry and the id column; each later one is
// appended raw to that entry if its order id is wanted. Without an Order_Id column no row matches,
// and the entry may stay empty until Write drops it.
Error HandedBack::collect(const std::string& name, const absl::flat_hash_set<int64_t>& orderIds,
                          std::vector<Rows>* byHeader) {
  std::unique_ptr<ReadableFile> in;
  if (Error err = fs_.OpenForRead(JoinPath(inbox_, name), &in); !err.ok()) return err;
  std::optional<size_t> target;  // the entry of *byHeader this file's rows go to
  std::optional<size_t> idColumn;
  std::vector<std::string_view> fields;
  auto record = [&](std::string_view raw) {
    if (!target.has_value()) {  // the header line
      // The byte order mark is left out of the comparison, so files that differ only in the mark
      // or the line end share one entry. The entry keeps the header bytes of the first such file.
      std::string_view names = raw.starts_with(kBom) ? raw.substr(kBom.size()) : raw;
      if (fieldsOf(withoutLineEnd(names), &fields)) {
        auto at = std::find(fields.begin(), fields.end(), "Order_Id");
        if (at != fields.end()) idColumn = static_cast<size_t>(at - fields.begin());
      }
      std::string_view plain = withoutLineEnd(names);
      auto same = std::find_if(byHeader->begin(), byHeader->end(), [&](const Rows& r) {
        std::string_view h = withoutLineEnd(r.header);
        return (h.starts_with(kBom) ? h.substr(kBom.size()) : h) == plain;
      });
      if (same == byHeader->end()) {
        byHeader->push_back(Rows{std::string(raw), ""});
        if (!raw.ends_with('\n')) byHeader->back().header.push_back('\n');
        // push_back may have moved the vector's storage, so the iterator is taken again.
        same = byHeader->end() - 1;
      }
      target = static_cast<size_t>(same - byHeader->begin());
      return;
    }
    // The column test comes before the lookup, so a row too short to reach the id column is
    // skipped, not read out of range.
    if (!idColumn.has_value() || !fieldsOf(withoutLineEnd(raw), &fields) ||
        fields.size() <= *idColumn || !orderIds.contains(csv::ParseInt(fields[*idColumn]))) {
      return;
    }
    std::string& rows = (*byHeader)[*target].rows;
    rows.append(raw);
    if (!raw.ends_with('\n')) rows.push_back('\n');  // the file's last row
  };
  RecordSplitter splitter;
  std::string buf(kPiece, '\0');
  for (;;) {
    size_t got = 0;
    if (Error err = in->Read(buf.data(), buf.size(), &got); !err.ok()) return err;
    if (got == 0) break;
    // A record cut by the end of a piece stays in the splitter and is completed by the next one.
    splitter.Feed(std::string_view(buf.data(), got), record);
  }
  splitter.Finish(record);
  return {};
}

// The first file of a run has only the stamp; with index 1 and one name already taken, the ending
// is "_2-2.csv".
Error HandedBack::writeOne(const Rows& rows, const std::string& stamp, int index,
                           std::string* name) {
  // Never over a file of an earlier run: the next free name.
  for (int clash = 0;; ++clash) {
    *name = StrCat(kHandedBackPrefix, stamp, index > 0 ? StrCat("_", index + 1) : "",
                   clash > 0 ? StrCat("-", clash + 1) : "", ".csv");
    FileInfo info;
    if (!fs_.Stat(JoinPath(folder_, *name), &info).ok()) break;
  }
  const std::string path = JoinPath(folder_, *name);
  // Whole or not at all, made aside and never through a link; readable by the folder's group,
  // the clerks who deliver it again.
  Error err = fs_.WriteReplacing(path, StrCat(rows.header, rows.rows), 0640, /*sync=*/true);
  // Recorded only after success, so TakeBack never removes a path this object failed to write.
  if (err.ok()) written_.push_back(path);
  return err;
}

Error HandedBack::Write(const std::vector<std::string>& files,
                        const absl::flat_hash_map<std::string, FileInfo>& readAs,
                        const absl::flat_hash_set<int64_t>& orderIds,
                        std::vector<std::string>* names) {
  names->clear();
  if (folder_.empty() || orderIds.empty()) return {};
  std::vector<Rows> byHeader;
  for (const std::string& name : files) {
    auto as = readAs.find(name);
    FileInfo now;
    if (as == readAs.end() || !fs_.Stat(JoinPath(inbox_, name), &now).ok() ||
        !SameFile(now, as->second)) {
      continue;  // not read, or a new delivery since: read again by a later run
    }
    if (Error err = collect(name, orderIds, &byHeader); !err.ok()) return err;
  }
  // Done before the numbering, so that headers without rows leave no gaps in the file names.
  std::erase_if(byHeader, [](const Rows& r) { return r.rows.empty(); });
  const std::string stamp = FileStamp(clock_.Now());
  for (size_t i = 0; i < byHeader.size(); ++i) {
    std::string name;
    if (Error err = writeOne(byHeader[i], stamp, static_cast<int>(i), &name); !err.ok()) {
      // Removes everything in written_, including files of earlier Write calls that were not yet
      // kept.
      TakeBack();
      names->clear();
      return err;
    }
    names->push_back(std::move(name));
  }
  if (!names->empty()) {
    if (Error err = fs_.SyncDir(folder_); !err.ok()) {
      TakeBack();
      names->clear();
      return err;
    }
  }
  return {};
}

void HandedBack::TakeBack() {
  // A failed removal is ignored and its path forgotten all the same, so a second call does not try
  // again.
  for (const std::string& path : written_) IgnoreError(fs_.Remove(path));
  written_.clear();
}

}  // namespace orderloader::ingest
