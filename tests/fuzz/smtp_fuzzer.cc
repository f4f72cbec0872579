// An SMTP server's replies are the one input of the mailer that a peer writes. The input is the
// server's side of a dialogue, one reply line per input line (split as the TLS connection splits
// them); the first byte picks the settings. Whatever the server says, the send must end with
// success or an error text, never crash, and never show the password or the credentials in that
// text. The Base64 coder of the login and of the AUTH challenge is checked on the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "helper/email/base64.h"
#include "helper/email/message.h"
#include "helper/email/smtp_dialer.h"
#include "helper/email/smtp_dialogue.h"

namespace {

using orderloader::Error;
using namespace orderloader::email;  // NOLINT: the whole mail package is under test

constexpr std::string_view kPassword = "Pw7xSmtpSecretQ";
constexpr size_t kMaxLine = 1 << 16;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "smtp_fuzzer: %s\n", what);
  std::abort();
}

class ReplayConn final : public SmtpConn {
 public:
  ReplayConn(std::string_view replies, bool tlsFails) : rest_(replies), tlsFails_(tlsFails) {}

  Error ReadLine(ReplyLine, std::string* line) override {
    const size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      if (rest_.size() > kMaxLine) return Error("smtp: reply line too long");
      return Error("EOF");  // the server hung up
    }
    const size_t end = lf > 0 && rest_[lf - 1] == '\r' ? lf - 1 : lf;
    line->assign(rest_.substr(0, end));
    rest_.remove_prefix(lf + 1);
    return {};
  }
  Error Write(std::string_view bytes) override {
    written_ += bytes.size();
    return {};
  }
  Error StartTls(std::string_view) override {
    if (tlsFails_) return Error("tls: handshake failed");
    encrypted_ = true;
    return {};
  }
  bool Encrypted() const override { return encrypted_; }

 private:
  std::string_view rest_;
  bool tlsFails_;
  bool encrypted_ = false;
  size_t written_ = 0;
};

class ReplayDialer final : public SmtpDialer {
 public:
  ReplayDialer(std::string_view replies, bool tlsFails) : replies_(replies), tlsFails_(tlsFails) {}
  Error Dial(const std::string&, const std::string&, std::unique_ptr<SmtpConn>* conn) override {
    *conn = std::make_unique<ReplayConn>(replies_, tlsFails_);
    return {};
  }

 private:
  std::string_view replies_;
  bool tlsFails_;
};

Error fixedRandom(unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 37 + 11);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t settings = data[0];
  std::string_view replies(reinterpret_cast<const char*>(data) + 1, size - 1);

  Email email;
  email.config.Username = "loader@example.com";
  email.config.Password = std::string(kPassword);
  email.config.SmtpHost = (settings & 1) ? "mail.example.com" : "localhost";
  email.config.SmtpPort = "587";
  email.auth = PlainAuth{"", email.config.Username, email.config.Password,
                         (settings & 2) ? "other.example.com" : email.config.SmtpHost};

  Message msg;
  msg.To = {"ops@example.com"};
  if (settings & 4) msg.To.push_back("second@example.com");
  msg.Subject = "VEXO - Data Rejected";
  msg.Body = "Dear all,\n.\n..";
  if (settings & 8) msg.Attachments["RejectedData_2024-01-02_030405.log"] = "line\n.\r\nend";

  ReplayDialer dialer(replies, (settings & 16) != 0);
  Error err = email.Send(msg, dialer, fixedRandom);
  // A secret in the error text is a leak unless the server itself sent it (replies are quoted).
  const std::string credentials = Base64Encode(std::string("\0", 1) + email.auth.username +
                                               std::string("\0", 1) + email.auth.password);
  for (std::string_view secret : {kPassword, std::string_view(credentials)}) {
    if (err.message().find(secret) != std::string_view::npos &&
        replies.find(secret) == std::string_view::npos) {
      fail("an error text that shows the password");
    }
  }

  // Any bytes come back from their encoding; an accepted text is as long as its bytes' encoding.
  std::string decoded;
  if (!Base64Decode(Base64Encode(replies), &decoded).ok() || decoded != replies) {
    fail("Base64 does not give back what it encoded");
  }
  if (Base64Decode(replies, &decoded).ok() && Base64Encode(decoded).size() != replies.size()) {
    fail("Base64 accepted a text of the wrong length");
  }
  return 0;
}
