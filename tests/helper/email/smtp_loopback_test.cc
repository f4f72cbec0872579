// The SMTP dialogue of Email::Send over the real TlsDialer, against a scripted server on a
// loopback socket: every way through the dialogue, with the exact lines the server received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "helper/email/loopback_smtp.h"
#include "helper/email/smtp_dialogue.h"
#include "helper/email/tls_dialer.h"

namespace orderloader::email {
namespace {

using ::testing::ElementsAreArray;
using testsupport::kHangUp;
using testsupport::kStall;
using testsupport::LoopbackSmtpServer;
using testsupport::SmtpStep;

// Base64 of "\0robot@example.com\0s3cret".
const std::string kAuthLine = "AUTH PLAIN AHJvYm90QGV4YW1wbGUuY29tAHMzY3JldA==";
// Has to stand above kTlsLogin and kHelo: they copy it while the file's globals are initialised,
// which happens in order of definition.
const SmtpStep kGreeting = {"", "220 localhost ESMTP"};

// Joins the parts into one script. Each part is itself a vector, so a single step is written in
// double braces. The steps are copied, which leaves kTlsLogin and kHelo intact for the next case.
std::vector<SmtpStep> steps(std::initializer_list<std::vector<SmtpStep>> parts) {
  std::vector<SmtpStep> all;
  for (const std::vector<SmtpStep>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Up to the EHLO on the encrypted connection, which offers AUTH.
const std::vector<SmtpStep> kTlsLogin = {
    kGreeting,
    {"EHLO localhost", "250-localhost greets you\n250-SMTPUTF8\n250 STARTTLS"},
    {"STARTTLS", "220 2.0.0 ready"},
    {"EHLO localhost", "250-localhost\n250-AUTH LOGIN PLAIN\n250 8BITMIME"},
};
// An old server: EHLO refused, HELO taken.
const std::vector<SmtpStep> kHelo = {
    kGreeting, {"EHLO localhost", "502 5.5.2 what?"}, {"HELO localhost", "250 hello"}};

// The envelope and the message after MAIL FROM was taken, up to the reply to the final ".".
std::vector<SmtpStep> envelope(std::string afterDot) {
  // Only the reply to "." varies: a 250 accepts, a 552 refuses, kStall keeps the client waiting.
  // The two RCPT steps match the default recipients of Case, in the same order.
  return {{"RCPT TO:<a@example.com>", "250 2.1.5 ok"},
          {"RCPT TO:<b@example.com>", "251 2.1.5 will forward"},
          {"DATA", "354 go ahead"},
          {".", std::move(afterDot)}};
}
std::vector<SmtpStep> submission(std::string mailFrom) {
  // mailFrom is the whole command with its parameters, because those depend on what the last EHLO
  // offered. The 250 and the QUIT are fixed, so this suits only sends that succeed.
  return steps({{{std::move(mailFrom), "250 2.1.0 ok"}},
                envelope("250 2.0.0 queued"),
                {{"QUIT", "221 2.0.0 bye"}}});
}
// The login refused, the client's cancel answered, and the client's QUIT.
std::vector<SmtpStep> refusedLogin(std::string reply) {
  // A case in which the server goes away at the "*" cannot use this, as the client then sends no
  // QUIT; it spells out its steps.
  return steps(
      {kTlsLogin,
       {{kAuthLine, std::move(reply)}, {"*", "501 5.7.0 cancelled"}, {"QUIT", "221 bye"}}});
}

// Each byte reads "ab" in hex, from which the test rebuilds the boundary.
Error fixedRandom(unsigned char* out, size_t n) {
  std::memset(out, 0xab, n);
  return {};
}

class SendIntegrationTest : public testsupport::LoopbackSmtpTest {};

TEST_F(SendIntegrationTest, EveryWayThroughTheDialogue) {
  // Has to agree with the 500 ms time-out of the cases that expect it; change both together.
  const std::string kTimedOut = "smtp: timed out after 500ms waiting for the server's reply";
  // The 40 continuation lines and the closing one make 41 lines with 40 gaps of 100 ms, about 4 s.
  // Each gap is below the 500 ms limit and the sum far above it, so the case times out only if the
  // limit covers the whole reply.
  std::vector<SmtpStep> trickle = {kGreeting, {"EHLO localhost", "", absl::Milliseconds(100)}};
  for (int i = 0; i < 40; ++i) StrAppend(&trickle.back().reply, "250-EXTENSION", i, "\n");
  // The space after the code ends the reply; the hyphen in the lines before keeps it open.
  trickle.back().reply.append("250 8BITMIME");

  // The defaults describe a send to localhost with credentials for that host. Ten seconds is ample
  // for a server that answers; the stalled and trickled cases shorten it.
  struct Case {
    std::string name;
    std::vector<SmtpStep> script;
    std::string want;  // the send's error; empty for success
    std::string host = "localhost";
    std::string authHost = "";  // the host the credentials are for; empty: host
    std::vector<std::string> to = {"a@example.com", "b@example.com"};
    absl::Duration timeout = absl::Seconds(10);
  };
  const Case kCases[] = {
      {.name = "STARTTLS, login, submission",
       .script = steps({kTlsLogin,
                        {{kAuthLine, "235 2.7.0 accepted"}},
                        submission("MAIL FROM:<robot@example.com> BODY=8BITMIME")})},
      {.name = "a loopback address logs in without TLS",
       .script = steps({{kGreeting,
                         {"EHLO localhost", "250-localhost\n250-AUTH PLAIN\n250 SMTPUTF8"},
                         {kAuthLine, "235 2.7.0 accepted"}},
                        submission("MAIL FROM:<robot@example.com> SMTPUTF8")}),
       .host = "127.0.0.1"},
      {.name = "EHLO refused, HELO taken: no STARTTLS, no login",
       .script = steps({kHelo, submission("MAIL FROM:<robot@example.com>")})},
      {.name = "EHLO refused on a host other than loopback names: no message in the clear",
       .script = steps({kHelo, {{"QUIT", "221 bye"}}}),
       .want = "unencrypted connection",
       .host = "127.0.0.2"},
      {.name = "no STARTTLS on a host other than loopback names: the password is never sent",
       .script = {kGreeting, {"EHLO localhost", "250-mail\n250 AUTH PLAIN"}, {"QUIT", "221 bye"}},
       .want = "unencrypted connection",
       .host = "127.0.0.2"},
      {.name = "credentials for another host",
       .script = steps({kTlsLogin, {{"QUIT", "221 bye"}}}),
       .want = "wrong host name",
       .authHost = "mail.example.com"},
      {.name = "no AUTH after STARTTLS: no QUIT either",
       .script = {kGreeting,
                  {"EHLO localhost", "250-localhost\n250 STARTTLS"},
                  {"STARTTLS", "220 2.0.0 ready"},
                  {"EHLO localhost", "250-localhost\n250 8BITMIME"}},
       .want = "smtp: server doesn't support AUTH"},
      {.name = "535, a multi-line reply: cancelled, then QUIT",
       .script =
           refusedLogin("535-5.7.8 Username and Password not accepted.\n535 5.7.8 Learn more"),
       .want = "535 5.7.8 Username and Password not accepted.\n5.7.8 Learn more"},
      {.name = "334 challenge: cancelled, then QUIT",
       .script = refusedLogin("334 VXNlcm5hbWU6"),
       .want = "unexpected server challenge"},
      {.name = "334 with a challenge that is not Base64",
       .script = refusedLogin("334 not-base64"),
       .want = "illegal base64 data at input byte 3"},
      {.name = "the server hangs up on the cancel: no QUIT",
       .script = steps({kTlsLogin, {{kAuthLine, "535 5.7.8 no"}, {"*", std::string(kHangUp)}}}),
       .want = "535 5.7.8 no"},
      {.name = "greeting refused: not a word from the client",
       .script = {{"", "554 5.3.2 no service"}},
       .want = "554 5.3.2 no service"},
      {.name = "sender refused: no QUIT",
       .script = steps({kHelo, {{"MAIL FROM:<robot@example.com>", "550 5.7.1 sender refused"}}}),
       .want = "550 5.7.1 sender refused"},
      {.name = "message refused after the final dot",
       .script = steps(
           {kHelo, {{"MAIL FROM:<robot@example.com>", "250 ok"}}, envelope("552 5.3.4 too big")}),
       .want = "552 5.3.4 too big"},
      {.name = "a line break in an address: no connection at all",
       .script = {},
       .want = "smtp: A line must not contain CR or LF",
       .to = {"a@example.com\r\nRCPT TO:<evil@example.com>"}},
      {.name = "no greeting",
       .script = {{"", std::string(kStall)}},
       .want = kTimedOut,
       .timeout = absl::Milliseconds(500)},
      {.name = "no reply to EHLO: no HELO after it",
       .script = {kGreeting, {"EHLO localhost", std::string(kStall)}},
       .want = kTimedOut,
       .timeout = absl::Milliseconds(500)},
      {.name = "no reply to the message",
       .script = steps(
           {kHelo, {{"MAIL FROM:<robot@example.com>", "250 ok"}}, envelope(std::string(kStall))}),
       .want = kTimedOut,
       .timeout = absl::Milliseconds(500)},
      // Each line comes well within the time-out; the reply as a whole does not.
      {.name = "an EHLO reply trickled one line at a time",
       .script = trickle,
       .want = kTimedOut,
       .timeout = absl::Milliseconds(500)},
  };
  std::string boundary;  // what fixedRandom makes of it
  for (int i = 0; i < 30; ++i) boundary += "ab";
  // The body "<p>hi</p>\n.dot" arrives with CR LF and with "..dot", as the server does not undo
  // the dot stuffing. The closing "." is not part of the message.
  const std::string wantMessage = StrCat(
      "Subject: S\r\nTo: a@example.com,b@example.com\r\nMIME-Version: 1.0\r\n",
      "Content-Type: multipart/mixed; boundary=", boundary, "\r\n\r\n--", boundary,
      "\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n<p>hi</p>\r\n..dot\r\n--", boundary,
      "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=r.log\r\n"
      "Content-ID: <r.log>\r\n\r\nYWJj\r\n--",
      boundary, "--\r\n");

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackSmtpServer server(c.script, pki_->serverCert, pki_->serverKey,
                              c.host == "127.0.0.2" ? c.host : "127.0.0.1");
    Email email = EmailFor(c.host, server.port());
    // Comes after EmailFor and touches only the login; the connection still goes to c.host, which
    // is what yields "wrong host name".
    if (!c.authHost.empty()) email.auth.host = c.authHost;
    const Message msg{
        .To = c.to, .Subject = "S", .Body = "<p>hi</p>\n.dot", .Attachments = {{"r.log", "abc"}}};
    TlsDialer dialer(c.timeout);
    // Has to return before the server is queried below, since those calls block until the session
    // is over.
    const Error err = email.Send(msg, dialer, fixedRandom);

    EXPECT_EQ(err.message(), c.want);
    // The lists must be equal, so a command too many fails the case just as a missing or different
    // one does.
    EXPECT_THAT(server.lines(), ElementsAreArray(LoopbackSmtpServer::ScriptLines(c.script)));
    // The empty script belongs to the address with a line break, where the client must not even
    // connect.
    EXPECT_EQ(server.connected(), !c.script.empty());
    // Closed on every way out, unless the server hung up first.
    if (!c.script.empty() && c.script.back().reply != kHangUp) {
      EXPECT_TRUE(server.clientHungUp());
    }
    // Compared only for sends that succeed; several of the others end before DATA and leave no
    // message.
    if (c.want.empty()) {
      EXPECT_EQ(server.message(), wantMessage);
    }
  }
}

}  // namespace
}  // namespace orderloader::email
