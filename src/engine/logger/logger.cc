#include "engine/logger/logger.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "base/log.h"
#include "base/strings.h"
#include "model/handed_back.h"
#include "re2/re2.h"

namespace orderloader::logger {

namespace {

// Escapes the characters that HTML gives a meaning, for a path in the body.
std::string htmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void attachHandedBack(const config::Config& cfg, FileSystem& fs, email::Message* msg) {
  const std::string& folder = cfg.FileParams.RejectedOrders;
  if (folder.empty()) return;
  std::vector<std::string> names;
  for (const auto& [log, content] : msg->Attachments) {
    std::string_view rest = content;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (!line.starts_with(model::kHandedBackLabel)) continue;
      std::string_view name = line.substr(model::kHandedBackLabel.size());
      // Only a bare name of ours, looked up in the configured folder: whatever else a line
      // says, no other file leaves with the mail.
      if (!name.starts_with(model::kHandedBackPrefix) || !name.ends_with(".csv") ||
          name.find('/') != std::string_view::npos) {
        continue;
      }
      names.emplace_back(name);
    }
  }
  bool attached = false;
  for (const std::string& name : names) {
    // Only a file of the service's own: the clerks who move these files may write the folder,
    // and a link planted at the name would mail what it points at. A file delivered again
    // already, or removed, is simply not attached.
    std::string content;
    FileInfo info;
    if (Error err = fs.ReadOwnFile(JoinPath(folder, name), &content, &info); !err.ok()) {
      if (err.Is(kNotOwnFile)) Warnln("Not attaching a file that is not the service's own:", err);
      continue;
    }
    msg->Attachments[name] = std::move(content);
    attached = true;
  }
  if (!attached) return;
  msg->Body = StrCat(kBodyLead, kHandedBackPart, htmlText(folder), kHandedBackStep,
                     htmlText(cfg.FileParams.Path), kHandedBackEnd, kBodyClose);
}

Error Log::ReadLogs(config::Config cfg, FileSystem& fs, email::Mailer& mailer) {
  const std::string& inbox = cfg.FileParams.Path;
  if (Error err = fs.List(inbox, &files); !err.ok()) Errorln("Error reading directory:", err);

  email::Message msg;
  msg.To = cfg.EmailAddress.To;
  msg.Subject = kSubject;
  msg.Body = kBody;

  // Quiet: RE2 would otherwise print the parse error on standard error, into our log.
  const RE2 pattern(cfg.FileParams.FileLogExp, RE2::Quiet);
  if (!pattern.ok()) {
    // Without a pattern no file can be picked; a bad setting must not stop the service.
    Errorln("Error compiling fileLogExp:", pattern.error());
    return {};
  }

  std::vector<std::string> mailed;
  absl::flat_hash_set<std::string> stillThere;
  for (const DirEntry& entry : files) {
    // The entry's own type: a link is not followed, so a linked log is neither mailed nor
    // removed.
    if (entry.type != EntryType::kRegular || !RE2::PartialMatch(entry.name, pattern)) continue;
    // The name becomes a header value; a line break in it would start headers of its own.
    if (entry.name.find_first_of("\r\n") != std::string::npos) continue;
    // The service's own files in the inbox (the lock, the moving list) start with a dot.
    if (entry.name.starts_with('.')) continue;
    std::string path = JoinPath(inbox, entry.name);
    // Only the service's own logs: a file a sender put here under a log's name would go out
    // under the service's address, and be deleted. Neither it nor a log of ours that cannot be
    // read stops the others; each is said once while it stays.
    std::string content;
    FileInfo info;
    if (Error err = fs.ReadOwnFile(path, &content, &info); !err.ok()) {
      const std::string key = StrCat(entry.name, "\n", info.device, ":", info.inode);
      stillThere.insert(key);
      if (!reported_.contains(key)) {
        if (err.Is(kNotOwnFile)) {
          Warnln("Not mailing a file that is not the service's own:", err);
        } else {
          Errorln("Error reading rejection log, not mailed:", err);
        }
      }
      continue;
    }
    // An empty log holds no reason: mailing it would tell the recipients nothing.
    if (content.empty()) continue;
    msg.Attachments[entry.name] = std::move(content);
    mailed.push_back(std::move(path));
  }
  reported_ = std::move(stillThere);
  if (mailed.empty()) return {};
  attachHandedBack(cfg, fs, &msg);

  Logln("Process sending email logs...");
  email::Email mail;
  mail.config = {cfg.EmailConfig.Username, cfg.EmailConfig.Password, cfg.EmailConfig.SmtpHost,
                 cfg.EmailConfig.SmtpPort};
  mail.auth = {"", cfg.EmailConfig.Username, cfg.EmailConfig.Password, cfg.EmailConfig.SmtpHost};
  Error quit;
  if (Error err = mailer.Send(mail, msg, &quit); !err.ok()) return err;
  Logln("Success sending email logs!");
  // The server took the mail before: it is sent, and its logs go as after any other success.
  if (!quit.ok()) Warnln("Warning: the mail was accepted, but QUIT failed:", quit);

  // Only after the server took the mail: a log removed before that would be lost.
  for (const std::string& path : mailed) {
    if (Error err = fs.Remove(path); !err.ok()) {
      Errorln("Error removing file : ", err);
      return err;
    }
  }
  return {};
}

Error Log::ReadLogs(config::Config cfg, FileSystem& fs, email::SmtpDialer& dialer) {
  email::SmtpMailer mailer(dialer);
  return ReadLogs(std::move(cfg), fs, mailer);
}

}  // namespace orderloader::logger
