// TlsDialer against a small scripted SMTP server on 127.0.0.1 that speaks TLS with certificates
// made for the test: real sockets, real handshakes, real certificate checks.
#include "helper/email/tls_dialer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "helper/email/email.h"
#include "helper/email/test_pki.h"

namespace orderloader::email {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Loopback only, and a bound on every wait so a broken client cannot hang the test.
int listenLoopback(int backlog, std::string* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return -1;
  }
  timeval tenSeconds{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds);
  *port = std::to_string(ntohs(addr.sin_port));
  return fd;
}

// One SMTP session in a thread of its own: plain EHLO offering STARTTLS, the TLS handshake with
// the given certificate, then any login and any message. Silent mode accepts the connection and
// says nothing at all.
class LoopbackSmtpServer {
 public:
  enum class Mode { kSmtp, kSilent };

  LoopbackSmtpServer(const std::string& cert, const std::string& key, Mode mode = Mode::kSmtp)
      : mode_(mode) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
    listenFd_ = listenLoopback(4, &port_);
    thread_ = std::thread([this] { run(); });
  }
  LoopbackSmtpServer(const LoopbackSmtpServer&) = delete;  // its thread points at it
  LoopbackSmtpServer& operator=(const LoopbackSmtpServer&) = delete;
  ~LoopbackSmtpServer() {
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  const std::string& port() const { return port_; }

  // Waits for the session to end. Commands as received; "<TLS>" marks the handshake.
  const std::vector<std::string>& commands() {
    if (thread_.joinable()) thread_.join();
    return commands_;
  }
  const std::string& message() {
    if (thread_.joinable()) thread_.join();
    return message_;
  }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  bool readLine(std::string* line) {
    while (true) {
      const size_t lf = buffer_.find("\r\n");
      if (lf != std::string::npos) {
        *line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 2);
        return true;
      }
      char buf[4096];
      const int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf)
                         : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void reply(std::string_view text) {
    if (ssl_) {
      SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size()));
    } else {
      (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
  }

  void run() {
    fd_ = ::accept(listenFd_, nullptr, nullptr);
    if (fd_ < 0) return;
    timeval tenSeconds{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds);
    session();
    ssl_.reset();
    ::close(fd_);
  }

  void session() {
    std::string line;
    if (mode_ == Mode::kSilent) {
      while (readLine(&line)) commands_.push_back(line);
      return;
    }
    reply("220 loopback ESMTP\r\n");
    while (readLine(&line)) {
      commands_.push_back(line);
      if (line.starts_with("EHLO")) {
        reply(ssl_ ? "250-loopback\r\n250 AUTH PLAIN\r\n"
                   : "250-loopback\r\n250-STARTTLS\r\n250 8BITMIME\r\n");
      } else if (line == "STARTTLS") {
        reply("220 2.0.0 ready\r\n");
        buffer_.clear();
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        if (SSL_accept(ssl_.get()) != 1) {
          commands_.push_back("<TLS refused>");
          ERR_clear_error();
          return;
        }
        commands_.push_back("<TLS>");
      } else if (line.starts_with("AUTH")) {
        reply("235 2.7.0 ok\r\n");
      } else if (line.starts_with("MAIL") || line.starts_with("RCPT")) {
        reply("250 ok\r\n");
      } else if (line == "DATA") {
        reply("354 go\r\n");
        while (readLine(&line) && line != ".") StrAppend(&message_, line, "\r\n");
        reply("250 queued\r\n");
      } else if (line == "QUIT") {
        reply("221 bye\r\n");
        return;
      } else {
        reply("500 what\r\n");
      }
    }
  }

  Mode mode_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int listenFd_ = -1;
  int fd_ = -1;
  std::string port_;
  std::string buffer_;
  std::vector<std::string> commands_;
  std::string message_;
  std::thread thread_;
};

class TlsDialerIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // the test server writes through OpenSSL's socket BIO
    const Error made = testsupport::MakeTestPki(&pki_);
    ASSERT_TRUE(made.ok()) << made.message();
    // Our CA is the trusted root, exactly as an operator would point SSL_CERT_FILE at theirs.
    ::setenv("SSL_CERT_FILE", pki_->caCert.c_str(), 1);
  }

  Email emailFor(const std::string& host, const std::string& port) {
    return Email{{"robot@example.com", "s3cret", host, port},
                 {"", "robot@example.com", "s3cret", host}};
  }

  static const testsupport::TestPki* pki_;
  Message msg_{.To = {"ops@example.com"}, .Subject = "TLS test", .Body = "<p>over TLS</p>"};
};
const testsupport::TestPki* TlsDialerIntegrationTest::pki_ = nullptr;

TEST_F(TlsDialerIntegrationTest, SendsOverVerifiedTlsToNameAndAddress) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    LoopbackSmtpServer server(pki_->serverCert, pki_->serverKey);
    TlsDialer dialer;
    const Error err = emailFor(host, server.port()).Send(msg_, dialer);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_THAT(
        server.commands(),
        ElementsAre("EHLO localhost", "STARTTLS", "<TLS>", "EHLO localhost",
                    "AUTH PLAIN AHJvYm90QGV4YW1wbGUuY29tAHMzY3JldA==",
                    "MAIL FROM:<robot@example.com>", "RCPT TO:<ops@example.com>", "DATA", "QUIT"));
    EXPECT_THAT(server.message(), HasSubstr("Subject: TLS test\r\nTo: ops@example.com\r\n"));
    EXPECT_THAT(server.message(), HasSubstr("\r\n\r\n<p>over TLS</p>\r\n"));
  }
}

TEST_F(TlsDialerIntegrationTest, RefusesCertificatesThatDoNotFit) {
  struct Case {
    std::string name;
    std::string cert, key, host;
    std::string want;
  };
  const Case kCases[] = {
      {"certificate for another name, reached by address", pki_->otherNameCert, pki_->otherNameKey,
       "127.0.0.1", "tls: certificate verify failed: IP address mismatch"},
      {"certificate for another name, reached by name", pki_->otherNameCert, pki_->otherNameKey,
       "localhost", "tls: certificate verify failed: hostname mismatch"},
      {"certificate from an unknown CA", pki_->strangerCert, pki_->strangerKey, "localhost",
       "tls: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackSmtpServer server(c.cert, c.key);
    TlsDialer dialer;
    EXPECT_EQ(emailFor(c.host, server.port()).Send(msg_, dialer).message(), c.want);
    EXPECT_THAT(server.commands(), Contains("<TLS refused>"));
    EXPECT_THAT(server.commands(), Not(Contains(HasSubstr("AUTH"))));
  }
}

TEST_F(TlsDialerIntegrationTest, StalledServerTimesOut) {
  LoopbackSmtpServer server(pki_->serverCert, pki_->serverKey, LoopbackSmtpServer::Mode::kSilent);
  TlsDialer dialer(absl::Milliseconds(200));
  EXPECT_EQ(emailFor("127.0.0.1", server.port()).Send(msg_, dialer).message(),
            "smtp: timed out after 200ms waiting for the server's reply");
  EXPECT_THAT(server.commands(), ::testing::IsEmpty());  // closed without another word
}

TEST_F(TlsDialerIntegrationTest, ConnectFailuresNameTheAddress) {
  std::string port;
  const int closed = listenLoopback(1, &port);
  ::close(closed);  // nobody listens there now
  TlsDialer dialer(absl::Milliseconds(200));
  std::unique_ptr<SmtpConn> conn;
  EXPECT_EQ(dialer.Dial("127.0.0.1", port, &conn).message(),
            StrCat("dial tcp 127.0.0.1:", port, ": connect: connection refused"));

  // A listener whose queue is full takes no more connections: the connect hangs.
  const int full = listenLoopback(0, &port);
  std::unique_ptr<SmtpConn> first;
  ASSERT_TRUE(TlsDialer().Dial("127.0.0.1", port, &first).ok());
  EXPECT_EQ(dialer.Dial("127.0.0.1", port, &conn).message(),
            StrCat("dial tcp 127.0.0.1:", port, ": connect: timed out after 200ms"));
  ::close(full);
}

}  // namespace
}  // namespace orderloader::email
