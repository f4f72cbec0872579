// The mailer run end to end: real files in a temporary inbox, the real TLS dialer, and a real
// SMTP server (tests/engine/logger/smtp_server.py, aiosmtpd) that requires STARTTLS and a PLAIN
// login, with each received mail taken apart by Python's MIME parser.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "engine/logger/logger.h"
#include "fakes/log_capture.h"
#include "helper/email/test_pki.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare environ. Start passes it to posix_spawn, so the Python
// child inherits this process's environment.
extern char** environ;

namespace orderloader::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A file that is missing reads as an empty string, so in these tests it shows up as a content
// mismatch rather than as an error of its own.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the content has been flushed before
// the caller goes on to run the mailer.
void writeAll(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The server script as a child process. Its standard input is our pipe: when we close it, or
// when this test process dies, the server stops.
class SmtpServerProcess {
 public:
  Error Start(const testsupport::TestPki& pki, const std::string& outDir) {
    int toChild[2];
    int fromChild[2];
    // Index 0 of each pipe is the read end, 1 the write end. Close-on-exec keeps our ends out of
    // the child: if it held a copy of toChild[1], it would never see end of file on its input when
    // we close ours. The dup2 copies at 0 and 1 do not carry the flag and survive the exec.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return Error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string script = StrCat(OL_SOURCE_DIR, "/tests/engine/logger/smtp_server.py");
    std::vector<std::string> args = {"/usr/bin/python3",
                                     script,
                                     "--cert",
                                     pki.serverCert,
                                     "--key",
                                     pki.serverKey,
                                     "--user",
                                     "robot@example.com",
                                     "--password",
                                     "s3cret",
                                     "--out",
                                     outDir};
    // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // has returned. The list must end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The child has its own copies by now. Our copy of the output pipe's write end has to go
    // before the read below, which would otherwise wait forever for a child that exited without
    // printing anything.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Stored before rc is looked at, so that the destructor closes both pipes after a failed start
    // too.
    stdin_ = toChild[1];
    stdout_ = fromChild[0];
    if (rc != 0) {
      // After a failed spawn the value of pid_ is unspecified; -1 keeps the destructor from
      // waiting for a process that does not exist.
      pid_ = -1;
      return Error(StrCat("cannot start ", script));
    }
    // The first line is the port; end of file means the server could not start (its reason
    // is on our standard error).
    std::string line;
    // Blocks until the child has written a whole line or closed its output, so Start returns
    // success only once the port is known.
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.empty())
      return Error("the SMTP server script did not start; is python3-aiosmtpd installed?");
    port_ = line;
    return {};
  }
  // The order matters: closing the pipe is what tells the server to stop, so waiting first would
  // hang. Our end of its output stays open until the child is reaped, so late output does not hit
  // a broken pipe.
  ~SmtpServerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  const std::string& port() const { return port_; }

 private:
  // A value of -1 means "not held", which lets the destructor run whether Start succeeded, failed
  // or was never called.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string port_;
};

// The certificates are made once for the suite, while each test gets its own temporary directory,
// inbox and server process.
class ReadLogsIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The variable is set before any test dials, so that a client which takes its trusted
    // certificates from SSL_CERT_FILE, as OpenSSL's default paths do, finds the test CA.
    const Error made = testsupport::MakeTestPki(&pki_);
    ASSERT_TRUE(made.ok()) << made.message();
    ::setenv("SSL_CERT_FILE", pki_->caCert.c_str(), 1);
  }

  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directory(dir_ / "inbox");
    const Error started = server_.Start(*pki_, (dir_ / "mail").string());
    ASSERT_TRUE(started.ok()) << started.message();

    cfg_.FileParams.Path = (dir_ / "inbox").string();
    cfg_.FileParams.FileLogExp = "^RejectedData_.*\\.log$";
    cfg_.EmailAddress.To = {"ops@example.com", "qa@example.com"};
    // User and password must equal the ones Start puts on the server's command line. The port
    // exists only after Start has returned, so the server is started before the configuration is
    // filled in.
    cfg_.EmailConfig = {"robot@example.com", "s3cret", "localhost", server_.port()};
  }

  // Directory iteration has no defined order; callers that compare with ElementsAre expect a
  // single name.
  std::vector<std::string> inbox() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "inbox")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  Error run() {
    PosixFileSystem files;
    email::TlsDialer dialer(absl::Seconds(20));
    return log_.ReadLogs(cfg_, files, dialer);
  }

  static const testsupport::TestPki* pki_;
  testsupport::TempDir tmp_{"ol-mailer"};
  fs::path dir_;
  // Declared after tmp_ and therefore destroyed before it: the server has stopped by the time the
  // directory it was given for its output goes away.
  SmtpServerProcess server_;
  config::Config cfg_;
  fakes::LogCapture captured_;
  Log log_;
};
const testsupport::TestPki* ReadLogsIntegrationTest::pki_ = nullptr;

TEST_F(ReadLogsIntegrationTest, MailsTheLogsOverStartTlsAndRemovesThem) {
  // Several kilobytes each, with what SMTP must carry through untouched: lines that start
  // with a dot, a line holding only a dot, bare LF and CR LF, UTF-8, and every byte value.
  std::string first;
  for (int i = 0; i < 150; ++i) {
    first += StrCat("Order ", 1000 + i, ": store S-", i % 7,
                    " is not registered (Toko Maju – Jl. Sudirman)\n");
  }
  // In SMTP a line holding only a dot ends the message, so a client that sent this text raw and
  // unescaped would have the mail cut off here.
  first += ".leading dot\n.\n..two dots\n";
  std::string second;
  for (int i = 0; i < 300; ++i)
    second += StrCat("Order ", 5000 + i, ": product P-", i, " unknown\r\n");
  std::string binary;
  // Sixteen full rounds of 0 to 255, so the file holds NUL bytes and sequences that are not valid
  // UTF-8.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i % 256));
  const std::string kFirst = "RejectedData_2024-03-07_100000.log";
  const std::string kSecond = "RejectedData_2024-03-07_110000.log";
  const std::string kThird = "RejectedData_2024-03-07_120000.log";
  writeAll(dir_ / "inbox" / kFirst, first);
  writeAll(dir_ / "inbox" / kSecond, second);
  writeAll(dir_ / "inbox" / kThird, binary);
  writeAll(dir_ / "inbox" / "orders_0307.csv", "not a log");

  const Error err = run();
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_THAT(captured_.lines(),
              ElementsAre("Process sending email logs...", "Success sending email logs!"));
  // The CSV file does not match FileLogExp, so it is neither mailed nor removed; the three logs
  // are gone once the mail was accepted.
  EXPECT_THAT(inbox(), ElementsAre("orders_0307.csv"));

  const fs::path msg = dir_ / "mail" / "msg1";
  EXPECT_EQ(readAll(msg / "envelope"),
            "from robot@example.com\nto ops@example.com\nto qa@example.com\n");
  // The parser normalises headers, so the exact lines are checked as they came in.
  EXPECT_THAT(readAll(msg / "raw.eml"),
              StartsWith("Subject: VEXO - Data Rejected\r\nTo: ops@example.com,qa@example.com\r\n"
                         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="));
  EXPECT_THAT(readAll(msg / "headers"), HasSubstr("Subject: VEXO - Data Rejected\n"));
  EXPECT_EQ(readAll(msg / "body.html"), kBody);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(msg / "attachments")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, UnorderedElementsAre(kFirst, kSecond, kThird));
  EXPECT_EQ(readAll(msg / "attachments" / kFirst), first);
  EXPECT_EQ(readAll(msg / "attachments" / kSecond), second);
  EXPECT_EQ(readAll(msg / "attachments" / kThird), binary);
  // All three logs travel in one mail, not one mail each.
  EXPECT_FALSE(fs::exists(dir_ / "mail" / "msg2"));
}

TEST_F(ReadLogsIntegrationTest, RefusedLoginKeepsTheLogs) {
  // Only the client's side changes: the server was started in SetUp and still expects the original
  // password.
  cfg_.EmailConfig.Password = "wrong";
  writeAll(dir_ / "inbox" / "RejectedData_2024-03-07_100000.log", "kept\n");
  // The server's reply reaches the caller unchanged, status code included. The opening log line is
  // written before the login is tried, the success line only after the mail went out.
  EXPECT_EQ(run().message(), "535 5.7.8 Authentication credentials invalid");
  EXPECT_THAT(captured_.lines(), ElementsAre("Process sending email logs..."));
  EXPECT_THAT(inbox(), ElementsAre("RejectedData_2024-03-07_100000.log"));
  EXPECT_FALSE(fs::exists(dir_ / "mail" / "msg1"));
}

TEST_F(ReadLogsIntegrationTest, UnreachableServerKeepsTheLogs) {
  // A port nobody listens on any more.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for any free one, which getsockname then reports. Closing the
  // socket, which never listened, leaves the port without a listener, so a connection to it is
  // refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  // sin_port is in network byte order. On a little-endian machine port 40000 would read as 16540
  // without ntohs.
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // The address is given literally because the expected error quotes it. The server from SetUp is
  // still running but is not contacted.
  cfg_.EmailConfig.SmtpHost = "127.0.0.1";
  cfg_.EmailConfig.SmtpPort = port;
  writeAll(dir_ / "inbox" / "RejectedData_2024-03-07_100000.log", "kept\n");
  EXPECT_EQ(run().message(), StrCat("dial tcp 127.0.0.1:", port, ": connect: connection refused"));
  EXPECT_THAT(inbox(), ElementsAre("RejectedData_2024-03-07_100000.log"));
}

}  // namespace
}  // namespace orderloader::logger
