/*
 * Probes the configured mail server once through the dialer and turns a failure into a single
 * start-up problem; an empty list means the server answered as wanted.
 */
#include "main/mail_check.h"

#include "base/strings.h"
#include "helper/email/smtp_dialogue.h"

namespace orderloader::app {

std::vector<startup::Problem> CheckMailServer(const config::Config& cfg,
                                              email::SmtpDialer& dialer) {
  std::vector<startup::Problem> out;
  email::EmailConfig mail{cfg.EmailConfig.Username, cfg.EmailConfig.Password,
                          cfg.EmailConfig.SmtpHost, cfg.EmailConfig.SmtpPort};
  // Whatever step fails is filed as kUnavailable under smtp.host, with host and port in the text.
  if (Error err = email::CheckServer(mail, dialer); !err.ok()) {
    out.push_back(startup::Problem{
        startup::Problem::kUnavailable, "smtp.host",
        StrCat(cfg.EmailConfig.SmtpHost, ":", cfg.EmailConfig.SmtpPort, ": ", err.message())});
  }
  return out;
}

}  // namespace orderloader::app
