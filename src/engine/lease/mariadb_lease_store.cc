#include "engine/lease/mariadb_lease_store.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/strings.h"

namespace orderloader::lease {
namespace {

using database::SessionResult;

absl::Time parseServerTime(const std::string& text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime("%Y-%m-%d %H:%M:%E*S", text, absl::UTCTimeZone(), &t, &err)) {
    return absl::InfinitePast();
  }
  return t;
}

// The server's "Lock wait timeout exceeded": the row stayed locked for kLockWaitSeconds.
bool isLockWait(const Error& err) { return err.message().starts_with("Error 1205 "); }

}  // namespace

database::DsnConfig LeaseDsnConfig(database::DsnConfig cfg, absl::Duration timeout) {
  // Whole seconds, as the client counts: rounded up, a bound of 2.5 s would become 3.
  const absl::Duration bound = std::max(absl::Seconds(1), absl::Trunc(timeout, absl::Seconds(1)));
  for (absl::Duration* own : {&cfg.timeout, &cfg.readTimeout, &cfg.writeTimeout}) {
    if (*own <= absl::ZeroDuration() || *own > bound) *own = bound;
  }
  // After the string's own variables, so it holds whatever they say.
  cfg.sessionVariables.emplace_back("innodb_lock_wait_timeout", StrCat(kLockWaitSeconds));
  return cfg;
}

MariaDbLeaseStore::MariaDbLeaseStore(database::DsnConfig cfg) : session_(std::move(cfg)) {}

Error MariaDbLeaseStore::Take(std::string_view name, std::string_view holder, absl::Duration life,
                              TakeResult* result) {
  std::lock_guard<std::mutex> lock(mu_);
  *result = TakeResult{};
  return take(name, holder, life, result);
}

Error MariaDbLeaseStore::take(std::string_view name, std::string_view holder, absl::Duration life,
                              TakeResult* result) {
  const int64_t micros = absl::ToInt64Microseconds(life);
  const std::string nameText(name), holderText(holder);
  SessionResult peek;
  if (Error err = session_.Run(kPeekSql, {nameText}, &peek); !err.ok()) return err;
  if (!peek.rows.empty() && !peek.rows[0][0].empty() && peek.rows[0][0] != holder &&
      peek.rows[0][3] == "1") {
    // Held by another and still alive: the take below would change nothing.
    result->holder = peek.rows[0][0];
    result->expiry = parseServerTime(peek.rows[0][2]);
    return {};
  }
  // Twice at most: the second time after adding the row of a new inbox.
  for (int round = 0; round < 2; ++round) {
    SessionResult took;
    Error err = session_.Run(kTakeSql, {holderText, micros, nameText, holderText}, &took);
    if (!err.ok() && isLockWait(err) && !peek.rows.empty() && !peek.rows[0][0].empty() &&
        peek.rows[0][0] != holder) {
      // Expired, yet its row locked: a transaction of the former holder (cut off between its
      // lease check and its COMMIT) is still open on the server, which keeps a silent session
      // for hours. Ending its sessions rolls it back; then the take goes through.
      if (Error ended = endSessions(peek.rows[0], result); !ended.ok()) return ended;
      if (!result->ended.empty()) {
        result->holder = peek.rows[0][0];
        err = session_.Run(kTakeSql, {holderText, micros, nameText, holderText}, &took);
      }
    }
    if (!err.ok()) return err;
    if (took.affected == 1 && took.insertId > 0) {
      result->taken = true;
      result->epoch = static_cast<int64_t>(took.insertId);
      return {};
    }
    SessionResult now;
    if (Error err = session_.Run(kReadSql, {nameText}, &now); !err.ok()) return err;
    if (took.affected == 1) {
      // A trigger on the table (an audit, say) leaves the statement's insert id at 0; the row
      // tells the epoch instead, and nobody else can change it while the new lease lives.
      if (now.rows.empty() || now.rows[0][0] != holder) {
        return Error(StrCat("lease \"", name, "\": taken, then found held by another"));
      }
      result->taken = true;
      result->epoch = std::strtoll(now.rows[0][1].c_str(), nullptr, 10);
      return {};
    }
    if (!now.rows.empty()) {
      result->holder = now.rows[0][0];
      result->expiry = parseServerTime(now.rows[0][2]);
      return {};
    }
    if (round == 1) break;
    SessionResult added;
    if (Error err = session_.Run(kAddRowSql, {nameText}, &added); !err.ok()) {
      return Error(StrCat("lease \"", name,
                          "\" has no row in orderloader_lease and adding "
                          "it failed (",
                          err.message(),
                          "); add it once with: INSERT INTO "
                          "orderloader_lease (name) VALUES ('",
                          name, "')"));
    }
  }
  return Error(StrCat("lease \"", name, "\": its row in orderloader_lease went away"));
}

Error MariaDbLeaseStore::endSessions(const std::vector<std::string>& peeked, TakeResult* result) {
  // Only where the sessions are: a connection id names another session on another server (a
  // Galera node, which aborts the holder's transaction by itself once the take commits).
  if (peeked[4].empty() || peeked[5] != "1") return {};
  std::vector<database::Value> ids;
  for (absl::string_view id : absl::StrSplit(peeked[4], ',')) {
    uint64_t n = 0;
    if (absl::SimpleAtoi(id, &n)) ids.emplace_back(n);
  }
  if (ids.empty()) return {};
  SessionResult alive;
  if (Error err = session_.Run(kHolderSessionsSql, {database::Arg(std::move(ids))}, &alive);
      !err.ok()) {
    return err;
  }
  for (const auto& row : alive.rows) {
    uint64_t n = 0;
    if (!absl::SimpleAtoi(row[0], &n)) continue;
    SessionResult killed;
    // Gone meanwhile (1094, unknown thread) is as good as ended.
    if (Error err = session_.Run(kEndSessionSql, {n}, &killed);
        !err.ok() && !err.message().starts_with("Error 1094 ")) {
      return err;
    }
    StrAppend(&result->ended, result->ended.empty() ? "" : ",", n);
  }
  return {};
}

Error MariaDbLeaseStore::Record(std::string_view name, std::string_view holder, int64_t epoch,
                                std::string_view sessions) {
  std::lock_guard<std::mutex> lock(mu_);
  SessionResult r;
  return session_.Run(kRecordSql,
                      {std::string(sessions), std::string(name), std::string(holder), epoch}, &r);
}

Error MariaDbLeaseStore::Renew(std::string_view name, std::string_view holder, int64_t epoch,
                               absl::Duration life, bool* renewed) {
  std::lock_guard<std::mutex> lock(mu_);
  SessionResult r;
  Error err = session_.Run(
      kRenewSql, {absl::ToInt64Microseconds(life), std::string(name), std::string(holder), epoch},
      &r);
  *renewed = err.ok() && r.affected == 1;
  return err;
}

Error MariaDbLeaseStore::Release(std::string_view name, std::string_view holder, int64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  SessionResult r;
  return session_.Run(kReleaseSql, {std::string(name), std::string(holder), epoch}, &r);
}

}  // namespace orderloader::lease
