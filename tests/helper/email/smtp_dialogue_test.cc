// The SMTP dialogue of Email::Send, against a scripted server.
#include "helper/email/smtp_dialogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fakes/scripted_smtp.h"

namespace orderloader::email {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Base64 of "\0robot@example.com\0s3cret".
constexpr std::string_view kAuthLine = "AUTH PLAIN AHJvYm90QGV4YW1wbGUuY29tAHMzY3JldA==";

// Gives each string a Serve call of its own, so a multi-line reply such as "250-me", "250 AUTH
// PLAIN" takes two entries. Calls add up in order, which lets a test join a login script and
// kSubmission.
void serve(fakes::ScriptedSmtp& server, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) server.Serve({line});
}

// Replies to MAIL, two RCPTs, DATA, the message and QUIT.
const std::vector<std::string> kSubmission = {"250 2.1.0 sender ok",    "250 2.1.5 ok",
                                              "251 2.1.5 will forward", "354 go ahead",
                                              "250 2.0.0 queued",       "221 2.0.0 bye"};
// A server that takes STARTTLS and offers AUTH on the encrypted connection.
const std::vector<std::string> kTlsLogin = {"220 mail.example.com ESMTP",
                                            "250-mail.example.com greets localhost",
                                            "250-SMTPUTF8",
                                            "250 STARTTLS",
                                            "220 2.0.0 ready",
                                            "250-mail.example.com",
                                            "250-AUTH LOGIN PLAIN",
                                            "250 8BITMIME"};
// An old server: EHLO refused, HELO taken.
const std::vector<std::string> kHelo = {"220 old.example.com", "502 5.5.2 what?", "250 hello"};

// gtest builds a fresh fixture for each TEST_F, but inside a test that loops over cases nothing is
// reset by itself: a loop that needs a clean transcript assigns a new ScriptedSmtp, and email_ and
// msg_ keep what the case before set.
class SendTest : public ::testing::Test {
 protected:
  // Makes the MIME boundary predictable: it is the random bytes in hex, so 30 bytes of 0xab give
  // "ab" thirty times. With real random bytes the expected payloads could not be written down.
  static Error fixedRandom(unsigned char* out, size_t n) {
    std::memset(out, 0xab, n);
    return {};
  }
  // Leaves out the fourth argument, through which Send tells what became of QUIT; only
  // AcceptedMailIsSentWhateverBecomesOfQuit passes it.
  Error send() { return email_.Send(msg_, server_, fixedRandom); }
  // Changes both places together, because a login whose auth.host differs from the host of the
  // connection ends in "wrong host name".
  void setHost(const std::string& host) {
    email_.config.SmtpHost = host;
    email_.auth.host = host;
  }
  // The client's lines from the first one up to and including DATA.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const std::string& line : server_.lines()) {
      out.push_back(line);
      // The push comes first, so "DATA" itself is kept. Stopping here leaves the message lines
      // out; when no DATA was sent the whole transcript comes back, the TLS marker included.
      if (line == "DATA") break;
    }
    return out;
  }
  // The message as it went out between DATA and QUIT.
  std::string payload() const {
    const std::string& w = server_.written();
    // The 6 skips "DATA" and its CR LF. Both commands must have been written, so payload() may be
    // called only after a send that succeeded.
    const size_t start = w.find("DATA\r\n") + 6;
    // Searches from the back, so a "QUIT" line inside the message would not cut the payload short.
    const size_t end = w.rfind("QUIT\r\n");
    return w.substr(start, end - start);
  }

  // auth repeats the user, password and host of config. The host counts as remote, so a test whose
  // send is to succeed without TLS has to call setHost first.
  Email email_{{"robot@example.com", "s3cret", "mail.example.com", "587"},
               {"", "robot@example.com", "s3cret", "mail.example.com"}};
  // Two recipients mean two RCPT commands: a script that reaches DATA needs two replies between
  // the one to MAIL and the 354.
  Message msg_{.To = {"a@example.com", "b@example.com"}, .Subject = "S", .Body = "<p>hi</p>"};
  fakes::ScriptedSmtp server_;
};

TEST_F(SendTest, StartTlsThenLoginThenSubmission) {
  // The three calls form one script, used up in this order: greeting to second EHLO, the answer to
  // AUTH, then envelope, message and QUIT.
  serve(server_, kTlsLogin);
  serve(server_, {"235 2.7.0 accepted"});
  serve(server_, kSubmission);
  ASSERT_TRUE(send().ok());
  EXPECT_EQ(server_.dials(), 1);
  EXPECT_EQ(server_.host(), "mail.example.com");
  EXPECT_EQ(server_.port(), "587");
  // The handshake gets the configured host as the name to check the certificate against.
  EXPECT_EQ(server_.serverName(), "mail.example.com");
  // MAIL FROM follows the second EHLO: 8BITMIME offered only there, SMTPUTF8 only before TLS.
  EXPECT_THAT(commands(),
              ElementsAre("EHLO localhost", "STARTTLS", "<TLS mail.example.com>", "EHLO localhost",
                          kAuthLine, "MAIL FROM:<robot@example.com> BODY=8BITMIME",
                          "RCPT TO:<a@example.com>", "RCPT TO:<b@example.com>", "DATA"));
  // A copy, so that both iterators below belong to one vector.
  const std::vector<std::string> lines = server_.lines();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()), ElementsAre(".", "QUIT"));
  // Nothing unread means that the client waited for each reply, the one to QUIT included.
  EXPECT_EQ(server_.unread(), 0u);
  EXPECT_TRUE(server_.closed());
}

TEST_F(SendTest, MessageGoesOutWithCrLfLinesAndDotStuffing) {
  setHost("localhost");  // the old server of these cases speaks HELO only
  std::string boundary;
  for (int i = 0; i < 30; ++i) boundary += "ab";
  // The start that the payloads of all cases share: message headers, first boundary and the
  // headers of the HTML part up to the blank line. Each case states only the bytes after it, the
  // ending dot line included.
  const std::string head = StrCat(
      "Subject: S\r\nTo: a@example.com,b@example.com\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=",
      boundary, "\r\n\r\n--", boundary, "\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n");
  struct Case {
    std::string name;
    std::string body;
    std::map<std::string, std::string> attachments;
    std::string wantAfterHead;
  };
  // In ".lead\n..two\nmid.dot" the first two lines start with a dot and get one more, giving
  // "..lead" and "...two"; "mid.dot" stays. Without the extra dot a body line of "." would end the
  // message early. A "\n" becomes CR LF, while a CR LF already there is not given a second CR.
  // "YWJj" is "abc" in Base64.
  const Case kCases[] = {
      {"body without a final line break gets CR LF before the dot",
       "<p>hi</p>",
       {},
       "<p>hi</p>\r\n.\r\n"},
      {"a final line break is not doubled", "one\ntwo\r\n", {}, "one\r\ntwo\r\n.\r\n"},
      {"leading dots are doubled, inner ones not",
       ".lead\n..two\nmid.dot",
       {},
       "..lead\r\n...two\r\nmid.dot\r\n.\r\n"},
      {"a lone CR stays as it is", "a\rb\n", {}, "a\rb\r\n.\r\n"},
      {"attachment: the closing boundary, then CR LF . CR LF",
       "b",
       {{"r.log", "abc"}},
       StrCat("b\r\n--", boundary,
              "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=r.log\r\n"
              "Content-ID: <r.log>\r\n\r\nYWJj\r\n--",
              boundary, "--\r\n.\r\n")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // payload() starts at the first DATA ever written, so a server kept from the case before would
    // give back the old messages as well.
    server_ = fakes::ScriptedSmtp();
    msg_.Body = c.body;
    msg_.Attachments = c.attachments;
    serve(server_, kHelo);
    serve(server_, kSubmission);
    ASSERT_TRUE(send().ok());
    EXPECT_EQ(payload(), head + c.wantAfterHead);
  }
}

TEST_F(SendTest, RemoteServerWithoutStartTlsNeverSeesThePassword) {
  // AUTH PLAIN is on offer but STARTTLS is not, and the default host is remote. The last entry
  // answers the QUIT with which the client leaves.
  serve(server_, {"220 mail.example.com", "250-mail.example.com", "250 AUTH PLAIN", "221 bye"});
  EXPECT_EQ(send().message(), "unencrypted connection");
  EXPECT_THAT(server_.lines(), ElementsAre("EHLO localhost", "QUIT"));
  EXPECT_THAT(server_.written(), Not(HasSubstr("AUTH")));
  EXPECT_TRUE(server_.closed());
}

TEST_F(SendTest, LoopbackNamesLogInWithoutTls) {
  for (const std::string host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    server_ = fakes::ScriptedSmtp();
    setHost(host);
    serve(server_, {"220 hi", "250-me", "250 AUTH PLAIN", "235 ok"});
    serve(server_, kSubmission);
    ASSERT_TRUE(send().ok());
    EXPECT_FALSE(server_.serverName().has_value());
    // This EHLO reply offers neither 8BITMIME nor SMTPUTF8, so MAIL FROM carries no parameter.
    EXPECT_THAT(commands(),
                ElementsAre("EHLO localhost", kAuthLine, "MAIL FROM:<robot@example.com>",
                            "RCPT TO:<a@example.com>", "RCPT TO:<b@example.com>", "DATA"));
  }
}

TEST_F(SendTest, CredentialsForAnotherHostAreNotSent) {
  // Set directly and not through setHost, so that the credentials belong to a host other than the
  // one dialled.
  email_.auth.host = "other.example.com";
  serve(server_, kTlsLogin);
  serve(server_, {"221 bye"});
  // The refusal comes after the second EHLO, when TLS is already up: encryption alone does not
  // entitle a server to the login. No AUTH line goes out, so the user name stays back too.
  EXPECT_EQ(send().message(), "wrong host name");
  EXPECT_THAT(server_.lines(), ElementsAre("EHLO localhost", "STARTTLS", "<TLS mail.example.com>",
                                           "EHLO localhost", "QUIT"));
}

TEST_F(SendTest, HeloServerOnThisHostGetsNoStartTlsAndNoLogin) {
  for (const std::string host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    server_ = fakes::ScriptedSmtp();
    setHost(host);
    // "250 hello" lists no extensions, so the client has no offer of STARTTLS or AUTH to take up.
    // On these hosts it submits without either.
    serve(server_, kHelo);
    serve(server_, kSubmission);
    ASSERT_TRUE(send().ok());
    EXPECT_THAT(commands(),
                ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<robot@example.com>",
                            "RCPT TO:<a@example.com>", "RCPT TO:<b@example.com>", "DATA"));
    EXPECT_EQ(server_.lines().back(), "QUIT");
  }
}

// Refusing EHLO is how a man in the middle strips TLS: a remote server that does so gets no
// message, in the clear or otherwise.
TEST_F(SendTest, RemoteHeloServerGetsNoMessage) {
  for (const std::string host : {"mail.example.com", "127.0.0.2", "localhost.example.com"}) {
    SCOPED_TRACE(host);
    server_ = fakes::ScriptedSmtp();
    setHost(host);
    serve(server_, kHelo);
    serve(server_, {"221 bye"});
    EXPECT_EQ(send().message(), "unencrypted connection");
    // HELO is still tried; the send is given up after its reply and before MAIL FROM.
    EXPECT_THAT(server_.lines(), ElementsAre("EHLO localhost", "HELO localhost", "QUIT"));
    EXPECT_THAT(server_.written(), Not(HasSubstr("MAIL FROM")));
    EXPECT_TRUE(server_.closed());
  }
}

TEST_F(SendTest, ServerWithoutAuthIsRefused) {
  struct Case {
    std::string name;
    std::string host;
    std::vector<std::string> script;
    std::string lastLine;
  };
  // Neither script holds a reply to QUIT, because the client sends none here, unlike after
  // "unencrypted connection" or "wrong host name". The loopback case fails as well: a server that
  // takes EHLO must offer AUTH, and only one that falls back to HELO gets mail without a login.
  const Case kCases[] = {
      {"no AUTH after STARTTLS",
       "mail.example.com",
       {"220 hi", "250-hi", "250 STARTTLS", "220 go", "250-hi", "250 8BITMIME"},
       "EHLO localhost"},
      {"no AUTH on loopback", "127.0.0.1", {"220 hi", "250-hi", "250 SIZE 1000"}, "EHLO localhost"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_ = fakes::ScriptedSmtp();
    setHost(c.host);
    serve(server_, c.script);
    EXPECT_EQ(send().message(), "smtp: server doesn't support AUTH");
    EXPECT_EQ(server_.lines().back(), c.lastLine);
    EXPECT_EQ(server_.unread(), 0u);
    EXPECT_TRUE(server_.closed());
  }
}

TEST_F(SendTest, RefusedLoginIsCancelledThenQuit) {
  struct Case {
    std::vector<std::string> reply;
    std::string want;
  };
  // A multi-line reply shows its code once: "535", the first line's text, a line break, then the
  // second line's text without code. A 334 asks for more data, which is an error in this login.
  // Its text is decoded first, so "not-base64" fails at index 3, the hyphen, while an empty or
  // well-formed challenge gives "unexpected server challenge".
  const Case kCases[] = {
      {{"535 5.7.8 Authentication credentials invalid"},
       "535 5.7.8 Authentication credentials invalid"},
      {{"535-5.7.8 Username and Password not accepted.", "535 5.7.8 Learn more"},
       "535 5.7.8 Username and Password not accepted.\n5.7.8 Learn more"},
      {{"454 4.7.0 Temporary authentication failure"},
       "454 4.7.0 Temporary authentication failure"},
      {{"334 "}, "unexpected server challenge"},
      {{"334 VXNlcm5hbWU6"}, "unexpected server challenge"},
      {{"334 not-base64"}, "illegal base64 data at input byte 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    server_ = fakes::ScriptedSmtp();
    serve(server_, kTlsLogin);
    serve(server_, c.reply);
    // Answers to the "*" that cancels the login and to the QUIT after it. The error returned stays
    // that of the login; the 501 does not replace it.
    serve(server_, {"501 5.7.0 cancelled", "221 2.0.0 bye"});
    Error err = send();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_THAT(std::string(err.message()), Not(HasSubstr("s3cret")));
    const std::vector<std::string> lines = server_.lines();
    EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
                ElementsAre(kAuthLine, "*", "QUIT"));
    EXPECT_EQ(server_.unread(), 0u);
    EXPECT_TRUE(server_.closed());
  }
}

TEST_F(SendTest, UnexpectedReplyEndsTheSendAtThatStep) {
  // Works on a copy, so the shared kHelo stays as it is. The first string of more answers MAIL,
  // the next two the RCPTs, then come DATA and the message.
  auto helo = [](std::vector<std::string> more) {
    std::vector<std::string> script = kHelo;
    script.insert(script.end(), more.begin(), more.end());
    return script;
  };
  struct Case {
    std::vector<std::string> script;
    std::string want;
    std::string lastLine;  // the client's last words; "" when it said nothing
  };
  // "hello there" has neither space nor hyphen in fourth place and counts as short; "abc ready"
  // has the space but no number before it. When EHLO and HELO are both refused, the HELO reply is
  // reported. One refused recipient of two stops the send before DATA, so the accepted one gets no
  // mail either.
  const Case kCases[] = {
      {{"554 5.3.2 no service"}, "554 5.3.2 no service", ""},
      {{"554-5.3.2 busy", "554 5.3.2 come back later"},
       "554 5.3.2 busy\n5.3.2 come back later",
       ""},
      {{"hello there"}, "smtp: short response: hello there", ""},
      {{"abc ready"}, "smtp: invalid response code: abc ready", ""},
      {{"220 hi", "502 no", "501 5.5.4 go away"}, "501 5.5.4 go away", "HELO localhost"},
      {helo({"550 5.7.1 sender refused"}), "550 5.7.1 sender refused",
       "MAIL FROM:<robot@example.com>"},
      {helo({"250 ok", "250 ok", "550 5.1.1 no such user"}), "550 5.1.1 no such user",
       "RCPT TO:<b@example.com>"},
      {helo({"250 ok", "250 ok", "250 ok", "451 4.3.0 try later"}), "451 4.3.0 try later", "DATA"},
      {helo({"250 ok", "250 ok", "250 ok", "354 go", "552 5.3.4 too big"}), "552 5.3.4 too big",
       "."},
  };
  setHost("localhost");  // the old server of the HELO cases must be this host
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    server_ = fakes::ScriptedSmtp();
    serve(server_, c.script);
    EXPECT_EQ(send().message(), c.want);
    const std::vector<std::string> lines = server_.lines();
    // Kept apart because back() on an empty vector is undefined, which is also why the other
    // branch asserts before it looks.
    if (c.lastLine.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_FALSE(lines.empty());
      // The refused command is the last line, so no QUIT follows it.
      EXPECT_EQ(lines.back(), c.lastLine);
    }
    EXPECT_EQ(server_.unread(), 0u);
    EXPECT_TRUE(server_.closed());
  }
}

// Once the server has answered the end of the message with 250 the mail is sent: whatever
// becomes of the QUIT after it (a wrong answer, none, a stall, the connection gone) is told
// apart, and the send succeeds, so that the caller never sends it a second time.
TEST_F(SendTest, AcceptedMailIsSentWhateverBecomesOfQuit) {
  // Eight replies, from the greeting to the 250 for the final dot; whatever is queued next answers
  // QUIT.
  const std::vector<std::string> accepted = {"220 hi", "502 no", "250 hello", "250 ok",
                                             "250 ok", "250 ok", "354 go",    "250 queued"};
  struct Case {
    std::string name;
    std::vector<std::string> answer;  // after the acceptance
    bool stall;
    std::string quit;  // what *quit receives
  };
  const Case kCases[] = {
      {"bye", {"221 bye"}, false, ""},
      {"wrong answer", {"250 what"}, false, "250 what"},
      {"connection closed", {}, false, "scripted server: no more replies"},
      {"no answer", {}, true, "smtp: timed out after 1m waiting for the server's reply"},
  };
  setHost("localhost");  // the old server of these cases speaks HELO only
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_ = fakes::ScriptedSmtp();
    serve(server_, accepted);
    serve(server_, c.answer);
    if (c.stall) server_.Stall();
    // Starts with a text that no case expects, so the "bye" case, which wants an empty message,
    // passes only if Send has overwritten it.
    Error quit = Error("not set");
    EXPECT_TRUE(email_.Send(msg_, server_, fixedRandom, &quit).ok());
    EXPECT_EQ(quit.message(), c.quit);
    EXPECT_EQ(server_.lines().back(), "QUIT");
    EXPECT_TRUE(server_.closed());
  }
}

TEST_F(SendTest, StalledServerEndsTheSendWithoutAnotherCommand) {
  setHost("localhost");  // the old server of these cases speaks HELO only
  struct Case {
    std::string name;
    std::vector<std::string> before;  // replies before the stall
    std::string lastLine;
  };
  // The seven replies of the last case end with the 354, so the stall falls on the reply to the
  // final dot. That send fails: without the 250 the mail does not count as accepted.
  const Case kCases[] = {
      {"no greeting", {}, ""},
      // The late reply may still come; a HELO now would be answered by it.
      {"no EHLO reply", {"220 hi"}, "EHLO localhost"},
      {"no reply to the message",
       {"220 hi", "502 no", "250 hello", "250 ok", "250 ok", "250 ok", "354 go"},
       "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_ = fakes::ScriptedSmtp();
    serve(server_, c.before);
    server_.Stall();
    EXPECT_EQ(send().message(), "smtp: timed out after 1m waiting for the server's reply");
    const std::vector<std::string> lines = server_.lines();
    if (c.lastLine.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_FALSE(lines.empty());
      // The unanswered line stays the last one; not even a QUIT is sent after a time-out.
      EXPECT_EQ(lines.back(), c.lastLine);
    }
    EXPECT_TRUE(server_.closed());
  }
}

TEST_F(SendTest, LineBreakInAnEnvelopeAddressIsRefusedBeforeConnecting) {
  struct Case {
    std::string username;
    std::vector<std::string> to;
  };
  // The break sits in the only recipient, in the second after a good first one, and in the user
  // name, which becomes the MAIL FROM address. LF alone, CR alone and the pair are all refused.
  const Case kCases[] = {
      {"robot@example.com", {"a@example.com\nRCPT TO:<evil@example.com>"}},
      {"robot@example.com", {"a@example.com", "b@example.com\r"}},
      {"robot@example.com\r\nRSET", {"a@example.com"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.username);
    email_.config.Username = c.username;
    msg_.To = c.to;
    EXPECT_EQ(send().message(), "smtp: A line must not contain CR or LF");
  }
  // One check after the loop covers the three cases, since server_ is not replaced between them.
  EXPECT_EQ(server_.dials(), 0);
}

TEST_F(SendTest, NoBoundaryNoConnection) {
  // Fails without filling the buffer. The boundary is made before dialling, so the error comes
  // back with no connection opened.
  Error err = email_.Send(msg_, server_, [](unsigned char*, size_t) {
    return Error("random source: entropy exhausted");
  });
  EXPECT_EQ(err.message(), "random source: entropy exhausted");
  EXPECT_EQ(server_.dials(), 0);
}

TEST_F(SendTest, NetworkFailuresComeBackAsTheyAre) {
  server_.FailDial("dial tcp mail.example.com:587: connect: connection refused");
  EXPECT_EQ(send().message(), "dial tcp mail.example.com:587: connect: connection refused");

  // The new server also drops the dial failure set above.
  server_ = fakes::ScriptedSmtp();
  server_.FailStartTls("tls: certificate verify failed: hostname mismatch");
  // "220 go" accepts the STARTTLS command, so what fails is the handshake itself.
  serve(server_, {"220 hi", "250-hi", "250 STARTTLS", "220 go"});
  EXPECT_EQ(send().message(), "tls: certificate verify failed: hostname mismatch");
  // The marker is recorded although the handshake failed, and nothing comes after it: neither the
  // second EHLO nor a QUIT.
  EXPECT_EQ(server_.lines().back(), "<TLS mail.example.com>");
  EXPECT_TRUE(server_.closed());
}

}  // namespace
}  // namespace orderloader::email
