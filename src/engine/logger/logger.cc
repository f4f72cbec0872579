#include "engine/logger/logger.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "re2/re2.h"

namespace orderloader::logger {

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
  for (const DirEntry& entry : files) {
    // The entry's own type: a link is not followed, so a linked log is neither mailed nor
    // removed.
    if (entry.type != EntryType::kRegular || !RE2::PartialMatch(entry.name, pattern)) continue;
    // The name becomes a header value; a line break in it would start headers of its own.
    if (entry.name.find_first_of("\r\n") != std::string::npos) continue;
    // The service's own files in the inbox (the lock, the moving list) start with a dot.
    if (entry.name.starts_with('.')) continue;
    std::string path = JoinPath(inbox, entry.name);
    // An empty log holds no reason: mailing it would tell the recipients nothing.
    if (FileInfo info; fs.Stat(path, &info).ok() && info.size == 0) continue;
    if (Error err = msg.AttachFile(fs, path); !err.ok()) return err;
    mailed.push_back(std::move(path));
  }
  if (mailed.empty()) return {};

  Logln("Process sending email logs...");
  email::Email mail;
  mail.config = {cfg.EmailConfig.Username, cfg.EmailConfig.Password, cfg.EmailConfig.SmtpHost,
                 cfg.EmailConfig.SmtpPort};
  mail.auth = {"", cfg.EmailConfig.Username, cfg.EmailConfig.Password, cfg.EmailConfig.SmtpHost};
  if (Error err = mailer.Send(mail, msg); !err.ok()) return err;
  Logln("Success sending email logs!");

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
