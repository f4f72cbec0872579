#pragma once
// --check's look at the mail server of orderloader. It sits with the program that mails, so that
// orderloader-basic, which shares the rest of start-up, links no SMTP code.

#include <vector>

#include "helper/email/smtp_dialer.h"
#include "model/config/config.h"
#include "startup/check.h"

namespace orderloader::app {

// The mail server: greeting, EHLO and STARTTLS with its certificate checked; no mail is sent.
std::vector<startup::Problem> CheckMailServer(const config::Config& cfg, email::SmtpDialer& dialer);

}  // namespace orderloader::app
