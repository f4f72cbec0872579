#pragma once
// A scripted SMTP server on a loopback socket, for the tests of the real dialer and of the
// dialogue over it: one session in a thread of its own, the client's lines checked against a
// script of command and reply, STARTTLS with a test certificate, and every line received kept.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "helper/email/smtp_dialogue.h"
#include "helper/email/test_pki.h"

namespace orderloader::testsupport {

// Replies that are no text: say nothing and wait for the client to hang up, or hang up at once.
inline constexpr std::string_view kStall = "<stall>";
inline constexpr std::string_view kHangUp = "<hang up>";

// One exchange. A reply of 220 to "STARTTLS" is followed by the TLS handshake; after a reply of
// 354 to "DATA" the lines up to "." are the message, and "." is the next step's command.
struct SmtpStep {
  std::string command;  // the client's next line without CR LF; empty: the server speaks first
  std::string reply;    // lines joined by "\n", each sent with CR LF; or kStall or kHangUp
  absl::Duration pause = absl::ZeroDuration();  // between the lines of the reply
};

// A listening TCP socket on address, which must be a loopback address, with a bound on every
// wait; the port it got goes to *port. -1 (and a test failure) when it cannot listen.
int ListenLoopback(int backlog, std::string* port, const std::string& address = "127.0.0.1");

class LoopbackSmtpServer {
 public:
  // cert and key are what the server shows after STARTTLS.
  LoopbackSmtpServer(std::vector<SmtpStep> script, const std::string& cert, const std::string& key,
                     const std::string& address = "127.0.0.1");
  LoopbackSmtpServer(const LoopbackSmtpServer&) = delete;  // its thread points at it
  LoopbackSmtpServer& operator=(const LoopbackSmtpServer&) = delete;
  ~LoopbackSmtpServer();

  const std::string& port() const { return port_; }

  // These wait for the session to end, so they are asked once the client is done; a server that
  // no client reached stops listening then. After the script the server keeps reading until the
  // client hangs up; a line off the script makes it hang up at once.
  // Every line received without CR LF, save the message; "<TLS>" marks the handshake and
  // "<TLS refused>" a failed one.
  const std::vector<std::string>& lines();
  // The message between DATA and ".", each line with its CR LF, as it came (dot-stuffed).
  const std::string& message();
  bool connected();
  // The client closed the connection (rather than the server giving up waiting for it).
  bool clientHungUp();

  // The lines of a client that follows script to its end.
  static std::vector<std::string> ScriptLines(const std::vector<SmtpStep>& script);

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  void finish();
  void run();
  bool acceptClient();
  bool followScript();
  bool startTls();
  void sendReply(const SmtpStep& step);
  void write(std::string_view bytes);
  bool readLine(std::string* line);

  std::vector<SmtpStep> script_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int listenFd_ = -1;
  int fd_ = -1;
  std::string port_;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::string message_;
  bool connected_ = false;
  bool clientHungUp_ = false;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// A test that sends to LoopbackSmtpServer: the test CA is the client's trusted root, given through
// SSL_CERT_FILE exactly as an operator points it at theirs.
class LoopbackSmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  // Settings for a send to host and port as robot@example.com with the password "s3cret".
  static email::Email EmailFor(const std::string& host, const std::string& port);

  static const TestPki* pki_;
};

}  // namespace orderloader::testsupport
