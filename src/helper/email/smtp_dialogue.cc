#include "helper/email/smtp_dialogue.h"

#include <openssl/crypto.h>

#include <cctype>
#include <map>
#include <memory>
#include <string_view>

#include "absl/strings/str_format.h"
#include "base/exit_status.h"
#include "base/strings.h"
#include "helper/email/base64.h"

namespace orderloader::email {
namespace {

constexpr std::string_view kLocalName = "localhost";
// No SMTP reply comes near this size; past it the peer is not speaking SMTP.
constexpr size_t kMaxReply = 1 << 20;

struct Reply {
  int code = 0;
  std::string text;  // the lines of a multi-line reply joined by LF
};

// EHLO keyword (upper case) to its parameters.
using Extensions = std::map<std::string, std::string>;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool isLocalhost(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

Error replyError(const Reply& r) { return Error(absl::StrFormat("%03d %s", r.code, r.text)); }

// A one- or two-digit expectation is a prefix: 25 takes 250 and 251.
bool codeMatches(int code, int expect) {
  if (expect < 10) return code / 100 == expect;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

enum class LineKind { kReply, kShort, kBadCode };

// "ddd text", "ddd-text" (more lines follow) or a bare "ddd".
LineKind parseLine(std::string_view line, int* code, bool* more, std::string_view* text) {
  if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return LineKind::kShort;
  }
  int c = 0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return LineKind::kBadCode;
    c = c * 10 + (line[i] - '0');
  }
  if (c < 100) return LineKind::kBadCode;
  *code = c;
  *more = line.size() > 3 && line[3] == '-';
  *text = line.size() > 3 ? line.substr(4) : std::string_view();
  return LineKind::kReply;
}

Extensions parseExtensions(std::string_view ehloText) {
  Extensions ext;
  size_t start = ehloText.find('\n');  // the first line is the server's greeting text
  while (start != std::string_view::npos) {
    const size_t end = ehloText.find('\n', start + 1);
    std::string_view line = ehloText.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    const size_t space = line.find(' ');
    std::string keyword(line.substr(0, space));
    for (char& ch : keyword) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ext[keyword] = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    start = end;
  }
  return ext;
}

// The message as DATA carries it: an LF not after a CR goes out as CR LF, a line that begins
// with "." gets one more in front, and "." on a line of its own ends it, after a CR LF of ours
// when the message did not end with a line break.
std::string dataBlock(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16 + 8);
  bool lineStart = true;
  char prev = '\0';
  for (char c : bytes) {
    if (lineStart && c == '.') out.push_back('.');
    lineStart = false;
    if (c == '\n') {
      if (prev != '\r') out.push_back('\r');
      lineStart = true;
    }
    out.push_back(c);
    prev = c;
  }
  if (bytes.empty() || bytes.back() != '\n') out.append("\r\n");
  out.append(".\r\n");
  return out;
}

// Scrubs a text that held the password once it has been sent.
void wipe(std::string* secret) { OPENSSL_cleanse(secret->data(), secret->size()); }

// One SMTP session, strictly command and reply. A failure of the transport, or a reply that is
// not SMTP, ends the session at once: the dialogue is out of step, and a late reply could be
// taken for the answer to the next command.
class Session {
 public:
  explicit Session(SmtpConn& conn) : conn_(conn) {}

  Error send(std::string_view line) { return conn_.Write(StrCat(line, "\r\n")); }

  Error read(Reply* reply) {
    std::string line;
    if (Error err = conn_.ReadLine(ReplyLine::kFirst, &line); !err.ok()) return err;
    bool more = false;
    std::string_view text;
    switch (parseLine(line, &reply->code, &more, &text)) {
      case LineKind::kShort:
        return Error(StrCat("smtp: short response: ", line));
      case LineKind::kBadCode:
        return Error(StrCat("smtp: invalid response code: ", line));
      case LineKind::kReply:
        break;
    }
    reply->text.assign(text);
    while (more) {
      if (Error err = conn_.ReadLine(ReplyLine::kNext, &line); !err.ok()) return err;
      int code = 0;
      if (parseLine(line, &code, &more, &text) == LineKind::kReply && code == reply->code) {
        StrAppend(&reply->text, "\n", text);
      } else {
        // A stray line inside a reply is kept as it came, and the reply goes on.
        StrAppend(&reply->text, "\n", line);
        more = true;
      }
      if (reply->text.size() > kMaxReply) return Error("smtp: reply too long");
    }
    return {};
  }

  Error cmd(std::string_view line, Reply* reply) {
    if (Error err = send(line); !err.ok()) return err;
    return read(reply);
  }

  Error command(std::string_view line, int expect) {
    Reply reply;
    if (Error err = cmd(line, &reply); !err.ok()) return err;
    if (!codeMatches(reply.code, expect)) return replyError(reply);
    return {};
  }

  // QUIT on the way out of a failed step; its own outcome changes nothing.
  void quit() {
    Reply ignored;
    IgnoreError(cmd("QUIT", &ignored));
  }

  // The server's greeting, then hello().
  Error open(Extensions* ext, bool* extended) {
    Reply greeting;
    if (Error err = read(&greeting); !err.ok()) return err;
    if (greeting.code != 220) return replyError(greeting);
    return hello(ext, extended);
  }

  // EHLO, or HELO for a server that refuses it; *ext is empty and *extended false after HELO.
  Error hello(Extensions* ext, bool* extended) {
    Reply reply;
    if (Error err = cmd(StrCat("EHLO ", kLocalName), &reply); !err.ok()) return err;
    if (reply.code == 250) {
      *ext = parseExtensions(reply.text);
      *extended = true;
      return {};
    }
    ext->clear();
    *extended = false;
    return command(StrCat("HELO ", kLocalName), 250);
  }

  Error startTls(std::string_view serverName, Extensions* ext) {
    if (Error err = command("STARTTLS", 220); !err.ok()) return err;
    if (Error err = conn_.StartTls(serverName); !err.ok()) return err;
    // What the server offered in the clear may have been tampered with; only this list counts.
    Reply reply;
    if (Error err = cmd(StrCat("EHLO ", kLocalName), &reply); !err.ok()) return err;
    if (reply.code != 250) return replyError(reply);
    *ext = parseExtensions(reply.text);
    return {};
  }

  Error authPlain(const PlainAuth& auth, std::string_view serverName) {
    if (!conn_.Encrypted() && !isLocalhost(serverName)) {
      quit();
      return Error("unencrypted connection");
    }
    if (serverName != auth.host) {
      quit();
      return Error("wrong host name");
    }
    std::string credentials = StrCat(auth.identity, '\0', auth.username, '\0', auth.password);
    std::string line = StrCat("AUTH PLAIN ", Base64Encode(credentials));
    wipe(&credentials);
    Reply reply;
    Error sent = cmd(line, &reply);
    wipe(&line);
    if (!sent.ok()) return sent;
    if (reply.code == 235) return {};

    Error err;
    if (reply.code == 334) {
      // PLAIN has nothing more to say; a challenge means the server wants another mechanism.
      std::string challenge;
      err = Base64Decode(reply.text, &challenge);
      if (err.ok()) err = Error("unexpected server challenge");
    } else if (reply.code == 535 || reply.code == 534) {
      // The credentials themselves (535) or their mechanism (534) are refused: no retry helps.
      err = Error(kAccountRefused, std::string(replyError(reply).message()));
    } else {
      err = replyError(reply);
    }
    // Cancel the exchange so the server stops waiting for credentials, then leave.
    Reply ignored;
    if (cmd("*", &ignored).ok()) quit();
    return err;
  }

 private:
  SmtpConn& conn_;
};

Error submit(SmtpConn& conn, const Email& email, const std::vector<std::string>& to,
             std::string_view bytes, Error* quit) {
  Session session(conn);
  Extensions ext;
  bool extended = false;
  if (Error err = session.open(&ext, &extended); !err.ok()) return err;

  const std::string& serverName = email.config.SmtpHost;
  // A server that only speaks HELO gets neither STARTTLS nor a login. Anyone on the path can make
  // a server look like that by refusing EHLO, so the mail goes that way only to this host.
  if (!extended && !isLocalhost(serverName)) {
    session.quit();
    return Error("unencrypted connection");
  }
  if (extended && ext.contains("STARTTLS")) {
    if (Error err = session.startTls(serverName, &ext); !err.ok()) return err;
  }
  if (extended) {
    if (!ext.contains("AUTH")) return Error("smtp: server doesn't support AUTH");
    if (Error err = session.authPlain(email.auth, serverName); !err.ok()) return err;
  }

  std::string mailFrom = StrCat("MAIL FROM:<", email.config.Username, ">");
  if (extended && ext.contains("8BITMIME")) mailFrom.append(" BODY=8BITMIME");
  if (extended && ext.contains("SMTPUTF8")) mailFrom.append(" SMTPUTF8");
  if (Error err = session.command(mailFrom, 250); !err.ok()) return err;
  for (const std::string& address : to) {
    if (Error err = session.command(StrCat("RCPT TO:<", address, ">"), 25); !err.ok()) return err;
  }
  if (Error err = session.command("DATA", 354); !err.ok()) return err;
  if (Error err = conn.Write(dataBlock(bytes)); !err.ok()) return err;
  Reply accepted;
  if (Error err = session.read(&accepted); !err.ok()) return err;
  if (accepted.code != 250) return replyError(accepted);
  // The server has taken the mail: whatever QUIT gets, it is sent, and sending it again would
  // deliver it twice.
  Error quitted = session.command("QUIT", 221);
  if (quit != nullptr) *quit = quitted;
  return {};
}

}  // namespace

Error CheckServer(const EmailConfig& config, SmtpDialer& dialer) {
  std::unique_ptr<SmtpConn> conn;
  if (Error err = dialer.Dial(config.SmtpHost, config.SmtpPort, &conn); !err.ok()) return err;
  Session session(*conn);
  Extensions ext;
  bool extended = false;
  if (Error err = session.open(&ext, &extended); !err.ok()) return err;
  if (extended && ext.contains("STARTTLS")) {
    if (Error err = session.startTls(config.SmtpHost, &ext); !err.ok()) return err;
  } else if (!isLocalhost(config.SmtpHost)) {
    session.quit();
    return Error("smtp: server doesn't support STARTTLS");
  }
  return session.command("QUIT", 221);
}

Error Email::Send(const Message& msg, SmtpDialer& dialer, const RandomSource& random,
                  Error* quit) const {
  if (quit != nullptr) *quit = Error();
  // The whole message exists before any connection: a failure to build it costs no dialogue.
  std::string boundary;
  if (Error err = NewBoundary(&boundary, random); !err.ok()) return err;
  const std::string bytes = msg.ToBytes(boundary);

  // A line break in an envelope address would end the command early and start one of the
  // sender's choosing.
  bool injected = hasLineBreak(config.Username);
  for (const std::string& address : msg.To) injected = injected || hasLineBreak(address);
  if (injected) return Error("smtp: A line must not contain CR or LF");

  std::unique_ptr<SmtpConn> conn;  // closed when it goes, on every way out
  if (Error err = dialer.Dial(config.SmtpHost, config.SmtpPort, &conn); !err.ok()) return err;
  return submit(*conn, *this, msg.To, bytes, quit);
}

}  // namespace orderloader::email
