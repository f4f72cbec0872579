#pragma once
// Submitting one Message over SMTP: greeting, EHLO (HELO as fallback), STARTTLS when offered,
// AUTH PLAIN, envelope, DATA, QUIT. Synchronous, one connection per send, no state between sends.
// The password goes to the server inside AUTH and nowhere else: no log line, no error text.

#include <string>
#include <vector>

#include "base/error.h"
#include "helper/email/message.h"
#include "helper/email/smtp_dialer.h"
#include "helper/email/tls_dialer.h"

namespace orderloader::email {

// The server settings, as the smtp section of app.yml gives them.
struct EmailConfig {
  std::string Username;  // login name and envelope sender
  std::string Password;
  std::string SmtpHost;  // also the name the TLS certificate and the login are checked against
  std::string SmtpPort;  // text, joined to the host with a colon
};

// PLAIN credentials and the host they are meant for: they are sent to no other server.
struct PlainAuth {
  std::string identity;
  std::string username;
  std::string password;
  std::string host;
};

struct Email {
  EmailConfig config;
  PlainAuth auth;

  // Builds msg with a fresh boundary and submits it from config.Username to every address of
  // msg.To over a connection from dialer. Empty when the server accepted the message (its 250
  // after the data); otherwise the first failure, which no step retries. No connection is opened
  // when the boundary cannot be made or an envelope address holds CR or LF. A QUIT after the
  // acceptance that fails (no answer, the connection closed) leaves the mail sent: *quit (when
  // given) receives that failure.
  Error Send(const Message& msg, SmtpDialer& dialer, const RandomSource& random = OsRandom,
             Error* quit = nullptr) const;
};

// Connects as Send does and goes as far as STARTTLS (the certificate checked as for a send),
// then QUIT: no login, no mail. A server that offers no STARTTLS fails unless it is this host.
Error CheckServer(const EmailConfig& config, SmtpDialer& dialer);

// How a mailer run hands its message on, so the run is tested without a server.
class Mailer {
 public:
  virtual ~Mailer() = default;
  // As Email::Send: *quit receives a failed QUIT after the server accepted the mail.
  virtual Error Send(const Email& email, const Message& msg, Error* quit) = 0;
};

// The real Mailer: Email::Send over connections from dialer, which must outlive it.
class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(SmtpDialer& dialer) : dialer_(dialer) {}
  Error Send(const Email& email, const Message& msg, Error* quit) override {
    return email.Send(msg, dialer_, OsRandom, quit);
  }

 private:
  SmtpDialer& dialer_;
};

}  // namespace orderloader::email
