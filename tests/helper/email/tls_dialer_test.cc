// TlsDialer against a small scripted SMTP server on 127.0.0.1 that speaks TLS with certificates
// made for the test: real sockets, real handshakes, real certificate checks.
#include "helper/email/tls_dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "helper/email/loopback_smtp.h"
#include "helper/email/smtp_dialogue.h"

namespace orderloader::email {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::kStall;
using testsupport::ListenLoopback;
using testsupport::LoopbackSmtpServer;
using testsupport::SmtpStep;

// Plain EHLO offering STARTTLS, then the handshake with the server's certificate.
const std::vector<SmtpStep> kUpToTls = {
    {"", "220 loopback ESMTP"},
    {"EHLO localhost", "250-loopback\n250-STARTTLS\n250 8BITMIME"},
    {"STARTTLS", "220 2.0.0 ready"},
};

// The tests take pki_ and EmailFor from the base class. Each test builds its own server and
// dialer, so recorded lines never mix between sessions.
class TlsDialerIntegrationTest : public testsupport::LoopbackSmtpTest {
 protected:
  // The recipient, subject and body reappear in the expected RCPT line and message text below, so
  // change them together.
  Message msg_{.To = {"ops@example.com"}, .Subject = "TLS test", .Body = "<p>over TLS</p>"};
};

// Reaches one certificate by address and by name, since the two are matched against different
// entries in it.
TEST_F(TlsDialerIntegrationTest, SendsOverVerifiedTlsToNameAndAddress) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // A copy, because kUpToTls is const and the refusal test needs it to end at the handshake.
    std::vector<SmtpStep> script = kUpToTls;
    // The client greets again because what the server offered before STARTTLS no longer counts
    // once TLS is up. AUTH is offered only in this second reply.
    script.insert(script.end(),
                  {{"EHLO localhost", "250-loopback\n250 AUTH PLAIN"},
                   {"AUTH PLAIN AHJvYm90QGV4YW1wbGUuY29tAHMzY3JldA==", "235 2.7.0 ok"},
                   {"MAIL FROM:<robot@example.com>", "250 ok"},
                   {"RCPT TO:<ops@example.com>", "250 ok"},
                   {"DATA", "354 go"},
                   {".", "250 queued"},
                   {"QUIT", "221 bye"}});
    LoopbackSmtpServer server(script, pki_->serverCert, pki_->serverKey);
    TlsDialer dialer;
    const Error err = EmailFor(host, server.port()).Send(msg_, dialer);
    ASSERT_TRUE(err.ok()) << err.message();
    // The exact order matters: "<TLS>" stands before the AUTH line, so the credentials travel only
    // over the encrypted connection.
    EXPECT_THAT(server.lines(), ElementsAre("EHLO localhost", "STARTTLS", "<TLS>", "EHLO localhost",
                                            "AUTH PLAIN AHJvYm90QGV4YW1wbGUuY29tAHMzY3JldA==",
                                            "MAIL FROM:<robot@example.com>",
                                            "RCPT TO:<ops@example.com>", "DATA", ".", "QUIT"));
    EXPECT_THAT(server.message(), HasSubstr("Subject: TLS test\r\nTo: ops@example.com\r\n"));
    // The empty line ends the headers, so this match shows that the HTML arrives as the body.
    EXPECT_THAT(server.message(), HasSubstr("\r\n\r\n<p>over TLS</p>\r\n"));
  }
}

TEST_F(TlsDialerIntegrationTest, RefusesCertificatesThatDoNotFit) {
  struct Case {
    std::string name;
    std::string cert, key, host;
    std::string want;
  };
  // The first two cases share a certificate and differ only in the host dialled, which changes the
  // mismatch text. The third certificate does name localhost, so only its issuer can be the reason
  // for refusal.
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
    // The script stops at STARTTLS because a client that refuses the certificate has nothing more
    // to say.
    LoopbackSmtpServer server(kUpToTls, c.cert, c.key);
    TlsDialer dialer;
    EXPECT_EQ(EmailFor(c.host, server.port()).Send(msg_, dialer).message(), c.want);
    EXPECT_THAT(server.lines(), Contains("<TLS refused>"));
    // A refused certificate must end the session before any credentials are sent.
    EXPECT_THAT(server.lines(), Not(Contains(HasSubstr("AUTH"))));
  }
}

TEST_F(TlsDialerIntegrationTest, StalledServerTimesOut) {
  // The stall takes the place of the 220 greeting, so the client waits for its very first reply.
  LoopbackSmtpServer server({{"", std::string(kStall)}}, pki_->serverCert, pki_->serverKey);
  TlsDialer dialer(absl::Milliseconds(200));
  EXPECT_EQ(EmailFor("127.0.0.1", server.port()).Send(msg_, dialer).message(),
            "smtp: timed out after 200ms waiting for the server's reply");
  EXPECT_THAT(server.lines(), ::testing::IsEmpty());  // closed without another word
}

TEST_F(TlsDialerIntegrationTest, ConnectFailuresNameTheAddress) {
  std::string port;
  // ListenLoopback fills in the port, and closing the socket before the dial makes the connect
  // fail at once instead of timing out.
  const int closed = ListenLoopback(1, &port);
  ::close(closed);  // nobody listens there now
  TlsDialer dialer(absl::Milliseconds(200));
  std::unique_ptr<SmtpConn> conn;
  EXPECT_EQ(dialer.Dial("127.0.0.1", port, &conn).message(),
            StrCat("dial tcp 127.0.0.1:", port, ": connect: connection refused"));

  // A listener whose queue is full takes no more connections: the connect hangs.
  const int full = ListenLoopback(0, &port);
  // Must outlive the next dial: this connection occupies the queue, as nothing here accepts it.
  std::unique_ptr<SmtpConn> first;
  // Succeeds although no greeting is ever sent, so Dial waits for the connection only, not for the
  // server's first line.
  ASSERT_TRUE(TlsDialer().Dial("127.0.0.1", port, &first).ok());
  EXPECT_EQ(dialer.Dial("127.0.0.1", port, &conn).message(),
            StrCat("dial tcp 127.0.0.1:", port, ": connect: timed out after 200ms"));
  ::close(full);
}

}  // namespace
}  // namespace orderloader::email
