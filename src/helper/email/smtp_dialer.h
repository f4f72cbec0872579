#pragma once
// The network side of sending mail, behind a seam so the SMTP dialogue is tested against a
// scripted server. One connection serves one send; destroying it closes it, so it is closed on
// every way out. TlsDialer (tls_dialer.h) is the real side.

#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/error.h"

namespace orderloader::email {

// How long connecting, and each reply of the server with all its lines, may take before the send
// gives up: a stalled server must not hold the mailer job, and with it the job guard, for ever.
inline constexpr absl::Duration kSmtpTimeout = absl::Seconds(60);

// Where a line stands in the server's reply. The time-out covers the whole reply: the first line
// starts it and the lines that continue a multi-line reply share it, so a server that trickles
// one line at a time cannot stretch the wait.
enum class ReplyLine { kFirst, kNext };

class SmtpConn {
 public:
  virtual ~SmtpConn() = default;
  // One line from the server without its CR LF (or bare LF). Fails when the server closes the
  // connection, or when the reply this line belongs to is not complete within the dialer's
  // time-out, counted from the read of its kFirst line; kNext only follows a kFirst.
  virtual Error ReadLine(ReplyLine which, std::string* line) = 0;
  // All of bytes, unchanged.
  virtual Error Write(std::string_view bytes) = 0;
  // TLS client handshake on this connection; the server's certificate must chain to a trusted
  // root and name serverName. Afterwards every line goes through TLS.
  virtual Error StartTls(std::string_view serverName) = 0;
  virtual bool Encrypted() const = 0;
};

class SmtpDialer {
 public:
  virtual ~SmtpDialer() = default;
  // A TCP connection to host and port (the port as text, a number or a service name).
  virtual Error Dial(const std::string& host, const std::string& port,
                     std::unique_ptr<SmtpConn>* conn) = 0;
};

// The failure of a wait for the server's reply; fakes use it to play a stalled server.
Error ReplyTimeout(absl::Duration timeout);

}  // namespace orderloader::email
