/*
 * Plays an SMTP server on a real loopback socket, driven by a list of steps that each hold an
 * expected command and a reply. The constructor listens and starts a thread, which accepts one
 * client, checks its lines against the steps and upgrades to TLS where a step calls for it. The
 * thread fills the recorded lines, message text and flags without a lock, so the getters here join
 * it through finish() before they return. A test must therefore be done with its client before it
 * asks for results.
 */
#include "helper/email/loopback_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>

#include "base/strings.h"

namespace orderloader::testsupport {
namespace {

// Bounds every wait of the server, so a client that goes astray fails the test, not hangs it.
constexpr timeval kWaitBound{10, 0};
constexpr std::chrono::seconds kAcceptBound(10);

bool startsTls(const SmtpStep& step) {
  return step.command == "STARTTLS" && step.reply.starts_with("220");
}
// The body is collected while reading for the following step, so that step's command must be ".".
bool startsData(const SmtpStep& step) {
  return step.command == "DATA" && step.reply.starts_with("354");
}
bool timedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

// The port left at zero makes bind pick a free one, which getsockname reads back. The caller owns
// the returned descriptor; on failure the test is marked failed and -1 comes back.
int ListenLoopback(int backlog, std::string* port, const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on " << address;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kWaitBound, sizeof kWaitBound);
  *port = std::to_string(ntohs(addr.sin_port));
  return fd;
}

LoopbackSmtpServer::LoopbackSmtpServer(std::vector<SmtpStep> script, const std::string& cert,
                                       const std::string& key, const std::string& address)
    : script_(std::move(script)) {
  // OpenSSL writes through a socket BIO, which raises SIGPIPE once the client has gone.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
  listenFd_ = ListenLoopback(4, &port_, address);
  // Started last, because run() uses the socket and the TLS context set up above.
  thread_ = std::thread([this] { run(); });
}

LoopbackSmtpServer::~LoopbackSmtpServer() {
  // The thread may still be polling the listening socket, so it has to end before the close.
  finish();
  if (listenFd_ >= 0) ::close(listenFd_);
}

const std::vector<std::string>& LoopbackSmtpServer::lines() {
  finish();
  return lines_;
}
const std::string& LoopbackSmtpServer::message() {
  finish();
  return message_;
}
bool LoopbackSmtpServer::connected() {
  finish();
  return connected_;
}
bool LoopbackSmtpServer::clientHungUp() {
  finish();
  return clientHungUp_;
}

// What lines() holds after a client has followed the whole script: steps "", "STARTTLS" (reply
// 220) and "QUIT" give STARTTLS, <TLS>, QUIT.
std::vector<std::string> LoopbackSmtpServer::ScriptLines(const std::vector<SmtpStep>& script) {
  std::vector<std::string> lines;
  for (const SmtpStep& step : script) {
    if (!step.command.empty()) lines.push_back(step.command);
    if (startsTls(step)) lines.push_back("<TLS>");
  }
  return lines;
}

void LoopbackSmtpServer::finish() {
  // Only acceptClient() looks at this flag; a conversation already under way runs to its end.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void LoopbackSmtpServer::run() {
  if (listenFd_ < 0 || !acceptClient()) return;
  connected_ = true;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kWaitBound, sizeof kWaitBound);
  if (followScript()) {
    std::string line;
    while (readLine(&line)) lines_.push_back(line);
  }
  ssl_.reset();
  ::close(fd_);
}

bool LoopbackSmtpServer::acceptClient() {
  const auto giveUp = std::chrono::steady_clock::now() + kAcceptBound;
  while (std::chrono::steady_clock::now() < giveUp) {
    pollfd p{listenFd_, POLLIN, 0};
    // The short wait sets how soon a stop request is noticed.
    if (::poll(&p, 1, 20) > 0) {
      fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      return fd_ >= 0;
    }
    // Only after a poll that found nobody: a client that connected before finish() is served.
    if (stopping_) return false;
  }
  return false;
}

// False when the server hangs up at once.
bool LoopbackSmtpServer::followScript() {
  bool inData = false;
  for (const SmtpStep& step : script_) {
    if (!step.command.empty()) {
      std::string line;
      bool got = readLine(&line);
      // Body lines go to message_ as sent, with doubled leading dots kept; only the closing "."
      // reaches lines_.
      while (got && inData && line != ".") {
        StrAppend(&message_, line, "\r\n");
        got = readLine(&line);
      }
      inData = false;
      if (!got) return false;
      lines_.push_back(line);
      if (line != step.command) return false;  // off the script; the lines show where
    }
    if (step.reply == kHangUp) return false;
    // Sends nothing and skips the remaining steps, while run() keeps the connection open and goes
    // on reading.
    if (step.reply == kStall) return true;
    sendReply(step);
    if (startsTls(step) && !startTls()) return false;
    inData = startsData(step);
  }
  return true;
}

bool LoopbackSmtpServer::startTls() {
  // Plain text that arrived behind STARTTLS must not pass for commands read under TLS.
  buffer_.clear();
  ssl_.reset(SSL_new(ctx_.get()));
  SSL_set_fd(ssl_.get(), fd_);
  if (SSL_accept(ssl_.get()) != 1) {
    lines_.push_back("<TLS refused>");
    ERR_clear_error();
    return false;
  }
  lines_.push_back("<TLS>");
  return true;
}

// Each "\n" in the reply separates two lines: "250-a\n250 b" goes out as two writes with the pause
// between them. A trailing "\n" would add an empty line.
void LoopbackSmtpServer::sendReply(const SmtpStep& step) {
  std::string_view rest = step.reply;
  while (true) {
    const size_t lf = rest.find('\n');
    write(StrCat(rest.substr(0, lf), "\r\n"));
    if (lf == std::string_view::npos) return;
    rest.remove_prefix(lf + 1);
    if (step.pause > absl::ZeroDuration()) {
      // A client that speaks or hangs up meanwhile has stopped waiting for the rest.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(step.pause))) != 0) return;
    }
  }
}

void LoopbackSmtpServer::write(std::string_view bytes) {
  if (ssl_) {
    SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
  } else {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

// One read may bring part of a line or several, so the surplus waits in buffer_ for the next call.
// False means the client left or the wait ran out, and clientHungUp_ tells which.
bool LoopbackSmtpServer::readLine(std::string* line) {
  while (true) {
    const size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return true;
    }
    char buf[4096];
    // A stale EAGAIN would make a lost connection look like a wait that ran out.
    errno = 0;
    int n = 0;
    if (ssl_) {
      n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) {
        // A wait that ran out shows as WANT_READ on a blocking socket; all else is the end.
        const int e = SSL_get_error(ssl_.get(), n);
        clientHungUp_ = e != SSL_ERROR_WANT_READ && !(e == SSL_ERROR_SYSCALL && timedOut());
        ERR_clear_error();
        return false;
      }
    } else {
      n = static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) {
        // Zero is an orderly close; an error other than a timeout, such as a reset, counts as
        // hanging up too.
        clientHungUp_ = n == 0 || !timedOut();
        return false;
      }
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

const TestPki* LoopbackSmtpTest::pki_ = nullptr;

void LoopbackSmtpTest::SetUpTestSuite() {
  const Error made = MakeTestPki(&pki_);
  ASSERT_TRUE(made.ok()) << made.message();
  ::setenv("SSL_CERT_FILE", pki_->caCert.c_str(), 1);
}

email::Email LoopbackSmtpTest::EmailFor(const std::string& host, const std::string& port) {
  return email::Email{{"robot@example.com", "s3cret", host, port},
                      {"", "robot@example.com", "s3cret", host}};
}

}  // namespace orderloader::testsupport
