#include "helper/email/tls_dialer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "base/exit_status.h"
#include "base/fd.h"
#include "base/strings.h"
#include "helper/email/openssl_error.h"

namespace orderloader::email {

Error ReplyTimeout(absl::Duration timeout) {
  return Error(kServerUnreachable, StrCat("smtp: timed out after ", absl::FormatDuration(timeout),
                                          " waiting for the server's reply"));
}

namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// No SMTP reply line comes anywhere near this; a server that sends one is broken or hostile,
// and must not make us buffer without end.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kChunk = 16 * 1024;

std::string hostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return StrCat("[", host, "]:", port);
  return StrCat(host, ":", port);
}

bool isIpLiteral(const std::string& name) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, name.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &buf) == 1;
}

Error closedByServer() { return Error("smtp: connection closed by the server"); }

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

Deadline after(absl::Duration d) { return SteadyClock::now() + absl::ToChronoMilliseconds(d); }

int millisUntil(Deadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// *ready is false when the deadline passed before fd became ready for events.
Error waitFor(int fd, short events, Deadline deadline, bool* ready) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millisUntil(deadline));
    if (n >= 0) {
      *ready = n > 0;
      return {};
    }
    if (errno != EINTR) return Error(StrCat("poll: ", ErrnoText(errno)));
  }
}

Error connectTo(const std::string& host, const std::string& port, absl::Duration timeout,
                OwnedFd* out) {
  const std::string address = hostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    const std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Error(kServerUnreachable, StrCat("dial tcp ", address, ": lookup ", host, ": ", reason));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

  // One deadline for all addresses: the time-out bounds the whole connect, not each attempt.
  const Deadline deadline = after(timeout);
  Error last(StrCat("dial tcp ", address, ": no address"));
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    OwnedFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      last =
          Error(kServerUnreachable, StrCat("dial tcp ", address, ": socket: ", ErrnoText(errno)));
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Error(kServerUnreachable,
                     StrCat("dial tcp ", address, ": connect: ", ErrnoText(errno)));
        continue;
      }
      bool ready = false;
      if (Error err = waitFor(fd.get(), POLLOUT, deadline, &ready); !err.ok()) return err;
      if (!ready) {
        return Error(kServerUnreachable, StrCat("dial tcp ", address, ": connect: timed out after ",
                                                absl::FormatDuration(timeout)));
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
      if (soError != 0) {
        last = Error(kServerUnreachable,
                     StrCat("dial tcp ", address, ": connect: ", ErrnoText(soError)));
        continue;
      }
    }
    *out = std::move(fd);
    return {};
  }
  return last;
}

// A TCP connection that can turn into TLS. OpenSSL works on memory BIOs and we move the bytes
// ourselves, so every wait is a poll with a deadline and no write can raise SIGPIPE.
class TlsConn final : public SmtpConn {
 public:
  TlsConn(OwnedFd fd, absl::Duration timeout) : fd_(std::move(fd)), timeout_(timeout) {}
  TlsConn(const TlsConn&) = delete;  // owns the socket and the TLS session
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn() override;

  Error ReadLine(ReplyLine which, std::string* line) override;
  Error Write(std::string_view bytes) override;
  Error StartTls(std::string_view serverName) override;
  bool Encrypted() const override { return encrypted_; }

 private:
  Error recvRaw(Deadline deadline, std::string* into);
  Error sendRaw(std::string_view bytes);
  Error flushTls();
  Error feedTls(Deadline deadline);
  Error fillPlain(Deadline deadline);
  Error handshake(Deadline deadline);

  OwnedFd fd_;
  absl::Duration timeout_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // network to OpenSSL; owned by ssl_
  BIO* out_ = nullptr;  // OpenSSL to network; owned by ssl_
  bool encrypted_ = false;
  std::string buffer_;      // received plaintext not yet handed out as lines
  Deadline replyDeadline_;  // when the reply being read must be complete
};

TlsConn::~TlsConn() {
  if (!encrypted_) return;
  // A courtesy close_notify, sent only if the socket takes it at once: the outcome of the send
  // is already decided.
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  char buf[512];
  const int n = BIO_read(out_, buf, sizeof buf);
  if (n > 0) {
    const ssize_t sent =
        ::send(fd_.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;  // nobody is left to tell
  }
  ERR_clear_error();
}

Error TlsConn::recvRaw(Deadline deadline, std::string* into) {
  char buf[kChunk];
  while (true) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) return closedByServer();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error(StrCat("smtp: read: ", ErrnoText(errno)));
    }
    bool ready = false;
    if (Error err = waitFor(fd_.get(), POLLIN, deadline, &ready); !err.ok()) return err;
    if (!ready) return ReplyTimeout(timeout_);
  }
}

Error TlsConn::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The time-out counts from the last progress: a large message over a slow link is fine,
      // a server that takes nothing at all is not.
      bool ready = false;
      if (Error err = waitFor(fd_.get(), POLLOUT, after(timeout_), &ready); !err.ok()) return err;
      if (!ready) {
        return Error(StrCat("smtp: timed out after ", absl::FormatDuration(timeout_),
                            " sending to the server"));
      }
      continue;
    }
    return Error(StrCat("smtp: write: ", ErrnoText(n < 0 ? errno : EPIPE)));
  }
  return {};
}

Error TlsConn::flushTls() {
  char buf[kChunk];
  while (BIO_ctrl_pending(out_) > 0) {
    const int n = BIO_read(out_, buf, sizeof buf);
    if (n <= 0) break;
    if (Error err = sendRaw(std::string_view(buf, static_cast<size_t>(n))); !err.ok()) return err;
  }
  return {};
}

Error TlsConn::feedTls(Deadline deadline) {
  std::string bytes;
  if (Error err = recvRaw(deadline, &bytes); !err.ok()) return err;
  if (BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())) !=
      static_cast<int>(bytes.size())) {
    return OpenSslError("tls: buffer");
  }
  return {};
}

Error TlsConn::fillPlain(Deadline deadline) {
  if (!encrypted_) return recvRaw(deadline, &buffer_);
  char buf[kChunk];
  while (true) {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
      return flushTls();  // reading may have produced protocol answers, such as a key update
    }
    const int e = SSL_get_error(ssl_.get(), n);
    if (e == SSL_ERROR_WANT_READ) {
      if (Error err = flushTls(); !err.ok()) return err;
      if (Error err = feedTls(deadline); !err.ok()) return err;
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return closedByServer();
    return OpenSslError("tls: read");
  }
}

Error TlsConn::ReadLine(ReplyLine which, std::string* line) {
  if (which == ReplyLine::kFirst) replyDeadline_ = after(timeout_);
  size_t scanned = 0;
  while (true) {
    const size_t lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      const size_t end = lf > 0 && buffer_[lf - 1] == '\r' ? lf - 1 : lf;
      line->assign(buffer_, 0, end);
      buffer_.erase(0, lf + 1);
      return {};
    }
    if (buffer_.size() > kMaxLine) return Error("smtp: reply line too long");
    scanned = buffer_.size();
    if (Error err = fillPlain(replyDeadline_); !err.ok()) return err;
  }
}

Error TlsConn::Write(std::string_view bytes) {
  if (!encrypted_) return sendRaw(bytes);
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min(bytes.size(), kChunk));
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), bytes.data(), chunk);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      if (Error err = flushTls(); !err.ok()) return err;
      continue;
    }
    const int e = SSL_get_error(ssl_.get(), n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error err = flushTls(); !err.ok()) return err;
      if (e == SSL_ERROR_WANT_READ) {
        if (Error err = feedTls(after(timeout_)); !err.ok()) return err;
      }
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return closedByServer();
    return OpenSslError("tls: write");
  }
  return {};
}

Error TlsConn::handshake(Deadline deadline) {
  while (true) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    Error flushed = flushTls();
    if (r == 1) return flushed;
    const int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!flushed.ok()) return flushed;
      if (Error err = feedTls(deadline); !err.ok()) return err;
      continue;
    }
    // A refused certificate is what operators must see, not the alert that followed it.
    if (long verify = SSL_get_verify_result(ssl_.get()); verify != X509_V_OK) {
      ERR_clear_error();
      return Error(StrCat("tls: certificate verify failed: ",
                          std::string_view(X509_verify_cert_error_string(verify))));
    }
    return OpenSslError("tls: handshake");
  }
}

Error TlsConn::StartTls(std::string_view serverName) {
  if (ssl_) return Error("tls: handshake already done");
  // Whatever the server sent before the handshake came in the clear, where anyone on the path
  // could have put it; none of it may be read as a reply on the encrypted connection.
  buffer_.clear();

  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return OpenSslError("tls: context");
  if (SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1) {
    return OpenSslError("tls: protocol version");
  }
  if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) return OpenSslError("tls: trusted roots");
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);

  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return OpenSslError("tls: session");
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    return OpenSslError("tls: buffer");
  }
  SSL_set_bio(ssl_.get(), in_, out_);  // the session owns both from here

  const std::string name(serverName);
  if (isIpLiteral(name)) {
    // An address is checked against the certificate's IP entries and never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str()) != 1) {
      return OpenSslError("tls: server address");
    }
  } else {
    SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl_.get(), name.c_str()) != 1) {
      return OpenSslError("tls: server name");
    }
  }
  SSL_set_connect_state(ssl_.get());
  if (Error err = handshake(after(timeout_)); !err.ok()) return err;
  encrypted_ = true;
  return {};
}

}  // namespace

Error TlsDialer::Dial(const std::string& host, const std::string& port,
                      std::unique_ptr<SmtpConn>* conn) {
  OwnedFd fd;
  if (Error err = connectTo(host, port, timeout_, &fd); !err.ok()) return err;
  *conn = std::make_unique<TlsConn>(std::move(fd), timeout_);
  return {};
}

}  // namespace orderloader::email
