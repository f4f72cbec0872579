#pragma once
// The real SmtpDialer: TCP through getaddrinfo, STARTTLS through OpenSSL with the system's trusted
// roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured), peer verification against the server name,
// TLS 1.2 at least. Every wait is bounded by the time-out. Safe to use from one task at a time
// per connection; the dialer itself holds no state.

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "helper/email/smtp_dialer.h"

namespace orderloader::email {

class TlsDialer final : public SmtpDialer {
 public:
  explicit TlsDialer(absl::Duration timeout = kSmtpTimeout) : timeout_(timeout) {}

  Error Dial(const std::string& host, const std::string& port,
             std::unique_ptr<SmtpConn>* conn) override;

 private:
  absl::Duration timeout_;
};

}  // namespace orderloader::email
