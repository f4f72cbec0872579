#pragma once
// The rejection-log mailer run: every inbox file whose name matches fileparams.fileLogExp goes,
// as an attachment of one fixed message, to emailAddress.to, and is removed once the server has
// accepted it. Called only by the mailer job, under the job guard.

#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "helper/email/message.h"
#include "helper/email/smtp_dialogue.h"
#include "model/config/config.h"

namespace orderloader::logger {

inline constexpr std::string_view kSubject = "VEXO - Data Rejected";
inline constexpr std::string_view kBody =
    "Dear all,</br></br>Below are the log files that were <b>REJECTED</b> by the system when "
    "Upload VEXO was running.</br></br>Please find the files attached to this email.</br></br>"
    "Thank you.";
// The body when rejected orders are handed back too: kBody with a paragraph before its close
// that names the folder and the one step that delivers them again.
inline constexpr std::string_view kBodyLead = kBody.substr(0, kBody.size() - 10);
inline constexpr std::string_view kBodyClose = kBody.substr(kBody.size() - 10);
inline constexpr std::string_view kHandedBackPart =
    "The orders rejected for a store, product or courier code that is not registered yet are "
    "attached as RejectedOrders_&lt;time&gt;.csv and kept in ";
inline constexpr std::string_view kHandedBackStep =
    ". Once the codes are registered, move that file into the inbox ";
inline constexpr std::string_view kHandedBackEnd = " to deliver the orders again.</br></br>";

// With fileparams.rejectedOrders: attaches to *msg the files of rejected orders that its
// attached logs name (kept in that folder), and says in the body how to deliver them again.
void attachHandedBack(const config::Config& cfg, FileSystem& fs, email::Message* msg);

struct Log {
  // The inbox listing of the latest run.
  std::vector<DirEntry> files;

  // One run over fs, mailing through mailer. Empty on a normal end, including when nothing was
  // to be mailed; otherwise the send or removal error that ended it (already logged where the
  // run logs it). A listing failure is logged and the run goes on with what was listed. Only
  // the service's own logs (NotOwnFile) are mailed and removed; another file under a log's
  // name, or a log that cannot be read, is left where it is and logged once.
  Error ReadLogs(config::Config cfg, FileSystem& fs, email::Mailer& mailer);

  // The same run, sending over connections from dialer.
  Error ReadLogs(config::Config cfg, FileSystem& fs, email::SmtpDialer& dialer);

 private:
  // The files left unmailed (not the service's own, or unreadable) that have been logged, by
  // name and identity: each is said once while it stays.
  absl::flat_hash_set<std::string> reported_;
};

}  // namespace orderloader::logger
