/*
 * Runs Log::ReadLogs over an in-memory inbox and checks its effects: the message given to the
 * mailer, the lines logged, the file system calls and the files left. The fixture holds the
 * config, file system, mailer and Log; a test plants files or scripts a failure, then calls run(),
 * which passes them in. Together the expectations fix an order: list, read, log the start, send,
 * log the success, remove, so a log leaves the inbox only once its mail was accepted. The Log
 * outlives a run, so a second run() shows what it remembers. One test puts a scripted SMTP server
 * in the mailer's place, and one builds fresh objects per case.
 */
#include "engine/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "fakes/log_capture.h"
#include "fakes/mem_filesystem.h"
#include "fakes/scripted_smtp.h"

namespace orderloader::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Takes the message instead of a server and answers with a scripted result.
class RecordingMailer final : public email::Mailer {
 public:
  // Records before it answers, so a send scripted to fail is counted in messages too: the size
  // tells attempts, not deliveries. *quit is set whatever the result, and with both scripted
  // errors left at their default the send and the QUIT succeed.
  Error Send(const email::Email& email, const email::Message& msg, Error* quit) override {
    emails.push_back(email);
    messages.push_back(msg);
    *quit = quitResult;
    return result;
  }
  Error result;
  Error quitResult;  // what the QUIT after an accepted mail got
  // Grows in step with messages: the same index in both belongs to one Send.
  std::vector<email::Email> emails;
  std::vector<email::Message> messages;
};

class ReadLogsTest : public ::testing::Test {
 protected:
  // Creates no inbox: the folder appears with the first AddFile under it, so a test that adds
  // nothing runs against a missing directory.
  ReadLogsTest() {
    cfg_.FileParams.Path = "in";
    // Anchored at both ends, and the doubled backslash leaves an escaped dot:
    // RejectedData_2024.txt fails at the end, orders_0307.csv at the start.
    cfg_.FileParams.FileLogExp = "^RejectedData_.*\\.log$";
    cfg_.EmailAddress.To = {"ops@example.com", "qa@example.com"};
    // Filled by position: user name, password, host, port, as the first test reads them back.
    cfg_.EmailConfig = {"robot@example.com", "s3cret", "mail.example.com", "587"};
  }
  Error run() { return log_.ReadLogs(cfg_, fs_, mailer_); }
  // Lists attempts in call order, so a removal that was made to fail appears as well. To learn
  // whether a file is really gone, ask fs_.Exists or fs_.Paths.
  std::vector<std::string> removals() const {
    std::vector<std::string> out;
    for (const std::string& call : fs_.calls()) {
      if (call.starts_with("Remove ")) out.push_back(call);
    }
    return out;
  }

  config::Config cfg_;
  fakes::MemFileSystem fs_;
  RecordingMailer mailer_;
  fakes::LogCapture captured_;
  Log log_;
};

TEST_F(ReadLogsTest, MailsEveryMatchingLogInOneMessageThenRemovesThem) {
  fs_.AddFile("in/RejectedData_2024-03-07_100000.log", "first rejections\n");
  fs_.AddFile("in/RejectedData_2024-03-07_110000.log", "second rejections\n");
  fs_.AddFile("in/orders_0307.csv", "not a log");
  ASSERT_TRUE(run().ok());

  // Must be an ASSERT: the next line indexes element 0, which is undefined on an empty vector.
  ASSERT_EQ(mailer_.messages.size(), 1u);
  const email::Message& msg = mailer_.messages[0];
  EXPECT_EQ(msg.Subject, "VEXO - Data Rejected");
  EXPECT_EQ(msg.Body,
            "Dear all,</br></br>Below are the log files that were <b>REJECTED</b> by the system "
            "when Upload VEXO was running.</br></br>Please find the files attached to this "
            "email.</br></br>Thank you.");
  // The three literals above have 83, 78 and 26 characters, 187 together.
  EXPECT_EQ(msg.Body.size(), 187u);
  EXPECT_THAT(msg.To, ElementsAre("ops@example.com", "qa@example.com"));
  EXPECT_THAT(msg.CC, IsEmpty());
  EXPECT_THAT(msg.BCC, IsEmpty());
  EXPECT_THAT(msg.Attachments,
              ElementsAre(Pair("RejectedData_2024-03-07_100000.log", "first rejections\n"),
                          Pair("RejectedData_2024-03-07_110000.log", "second rejections\n")));

  const email::Email& mail = mailer_.emails[0];
  // Three configured values each land in two places: user name, password and host are expected
  // both in config and in auth, while the port is in config alone.
  EXPECT_EQ(mail.config.Username, "robot@example.com");
  EXPECT_EQ(mail.config.Password, "s3cret");
  EXPECT_EQ(mail.config.SmtpHost, "mail.example.com");
  EXPECT_EQ(mail.config.SmtpPort, "587");
  EXPECT_EQ(mail.auth.identity, "");
  EXPECT_EQ(mail.auth.username, "robot@example.com");
  EXPECT_EQ(mail.auth.password, "s3cret");
  EXPECT_EQ(mail.auth.host, "mail.example.com");

  EXPECT_THAT(captured_.lines(),
              ElementsAre("Process sending email logs...", "Success sending email logs!"));
  // Removal uses the path joined with the inbox, whereas the attachments above carry the bare file
  // name.
  EXPECT_THAT(removals(), ElementsAre("Remove in/RejectedData_2024-03-07_100000.log",
                                      "Remove in/RejectedData_2024-03-07_110000.log"));
  EXPECT_THAT(fs_.Paths(), ElementsAre("in", "in/orders_0307.csv"));
  // files keeps the whole listing, the unmatched CSV included, and still names the two logs after
  // they were removed.
  EXPECT_THAT(log_.files,
              ElementsAre(DirEntry{"RejectedData_2024-03-07_100000.log", EntryType::kRegular},
                          DirEntry{"RejectedData_2024-03-07_110000.log", EntryType::kRegular},
                          DirEntry{"orders_0307.csv", EntryType::kRegular}));
}

// The pattern is found at offset 4 of old_RejectedData.txt, so a full match or a match at the
// start would miss it. The listing gets the path as configured, while the path of a file is
// normalized: "./in//" and the name give in/old_RejectedData.txt.
TEST_F(ReadLogsTest, PatternIsSearchedAnywhereAndPathsAreCleaned) {
  cfg_.FileParams.Path = "./in//";
  cfg_.FileParams.FileLogExp = "Rejected";
  fs_.AddFile("in/old_RejectedData.txt", "x");
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(fs_.calls(), ElementsAre("List ./in//", "ReadOwnFile in/old_RejectedData.txt",
                                       "Remove in/old_RejectedData.txt"));
}

TEST_F(ReadLogsTest, NothingToMailSendsAndLogsNothing) {
  fs_.AddFile("in/orders_0307.csv", "x");
  fs_.AddFile("in/RejectedData_2024.txt", "not .log");
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(mailer_.messages, IsEmpty());
  EXPECT_THAT(captured_.lines(), IsEmpty());
  // A file the pattern does not select is not even opened; the listing is the sole call.
  EXPECT_THAT(fs_.calls(), ElementsAre("List in"));
}

// All three names in the inbox match the pattern, so only the entry's type can keep them out. They
// are passed over without a log line, unlike another user's regular file.
TEST_F(ReadLogsTest, OnlyRegularFilesAreMailedAndRemoved) {
  fs_.AddDir("in/RejectedData_dir.log");
  // Gives the link below a real, readable target: following it would find a regular file with
  // content to mail.
  fs_.AddFile("archive/RejectedData_real.log", "elsewhere");
  fs_.AddSymlink("in/RejectedData_link.log", "../archive/RejectedData_real.log");
  fs_.AddFifo("in/RejectedData_pipe.log");
  const std::vector<std::string> before = fs_.Paths();
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(mailer_.messages, IsEmpty());
  EXPECT_THAT(captured_.lines(), IsEmpty());
  EXPECT_EQ(fs_.Paths(), before);
}

// An empty log holds no reason and is never mailed (nor removed); the service's own files in the
// inbox, which start with a dot, are never mailed whatever the pattern.
TEST_F(ReadLogsTest, EmptyLogsAndDotFilesAreNeverMailed) {
  cfg_.FileParams.FileLogExp = "";  // matches every name
  fs_.AddFile("in/RejectedData_empty.log", "");
  fs_.AddFile("in/.orderloader.lock", "");
  // Has content on purpose: the lock file above is empty and would be left out for that alone, so
  // this one shows that the leading dot is enough.
  fs_.AddFile("in/.orderloader-moving", "2049 7 12 0 5:a.csv\n");
  fs_.AddFile("in/RejectedData_full.log", "reasons\n");
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(mailer_.messages.size(), 1u);
  EXPECT_THAT(removals(), ElementsAre("Remove in/RejectedData_full.log"));
  EXPECT_TRUE(fs_.Exists("in/RejectedData_empty.log"));
  EXPECT_TRUE(fs_.Exists("in/.orderloader-moving"));
}

// A log that goes between the listing and its reading is left out; the others still go.
TEST_F(ReadLogsTest, FileGoneBeforeItIsReadIsLeftOut) {
  fs_.AddFile("in/RejectedData_a.log", "a");
  fs_.AddFile("in/RejectedData_b.log", "b");
  // The hook runs before the fake carries out the call, so the file is still there for the listing
  // and gone when the read looks for it.
  fs_.OnCall([this](const std::string& call) {
    if (call == "ReadOwnFile in/RejectedData_b.log") fs_.Delete("in/RejectedData_b.log");
  });
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(mailer_.messages.size(), 1u);
  EXPECT_THAT(mailer_.messages[0].Attachments, ElementsAre(Pair("RejectedData_a.log", "a")));
  // The read error comes before the line about sending: the logs are read before the mail is
  // begun.
  EXPECT_THAT(captured_.lines(),
              ElementsAre("Error reading rejection log, not mailed: open "
                          "in/RejectedData_b.log: no such file or directory",
                          "Process sending email logs...", "Success sending email logs!"));
  EXPECT_THAT(removals(), ElementsAre("Remove in/RejectedData_a.log"));
}

// Senders share the inbox: a file one of them put there under a log's name (readable or not)
// is neither mailed under the service's address nor removed, and a log of the service's that
// cannot be read stays too. None of them keeps the others from going, none ends the run, and
// each is said once while it stays (a file put anew at its name is said again).
TEST_F(ReadLogsTest, OnlyTheServicesOwnLogsAreMailedTheRestIsSaidOnce) {
  fs_.AddFile("in/RejectedData_a.log", "ours\n");
  fs_.AddFile("in/RejectedData_planted.log", "forged reasons\n");
  // A file counts as the service's own until SetOwner says otherwise. Mode 0644 lets the service
  // read this one, so the refusal rests on the owner and not on a failed open.
  fs_.SetOwner("in/RejectedData_planted.log", 4242, 0644);
  fs_.AddFile("in/RejectedData_unreadable.log", "secret");
  // With 0600 the service could not read it anyway, yet the line logged is still the one about
  // ownership, not a read error.
  fs_.SetOwner("in/RejectedData_unreadable.log", 4242, 0600);
  fs_.AddFile("in/RejectedData_shared.log", "anyone's\n");
  // The right owner is not enough: with 0666 any user may have written the content.
  fs_.SetOwner("in/RejectedData_shared.log", fakes::MemFileSystem::kUser, 0666);
  fs_.AddFile("in/RejectedData_broken.log", "ours, on a bad block\n");
  // This log passes the ownership check and fails in the read itself, hence its different wording
  // in the expected lines.
  fs_.FailRead("in/RejectedData_broken.log", "read in/RejectedData_broken.log: input/output error");
  // In order of name, as the files are listed, not in the order they were added above. Index 1 is
  // the planted file, which the last part of the test relies on.
  const std::vector<std::string> left = {
      "Error reading rejection log, not mailed: read in/RejectedData_broken.log: input/output "
      "error",
      "Not mailing a file that is not the service's own: open in/RejectedData_planted.log: not "
      "the service's own file: a regular file of another user (owner 4242, mode 0644)",
      "Not mailing a file that is not the service's own: open in/RejectedData_shared.log: not "
      "the service's own file: a regular file that others may write (owner 1000, mode 0666)",
      "Not mailing a file that is not the service's own: open in/RejectedData_unreadable.log: "
      "not the service's own file: a regular file of another user (owner 4242, mode 0600)",
  };
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(mailer_.messages.size(), 1u);
  EXPECT_THAT(mailer_.messages[0].Attachments, ElementsAre(Pair("RejectedData_a.log", "ours\n")));
  std::vector<std::string> want = left;
  want.push_back("Process sending email logs...");
  want.push_back("Success sending email logs!");
  EXPECT_EQ(captured_.lines(), want);
  EXPECT_THAT(removals(), ElementsAre("Remove in/RejectedData_a.log"));

  // Gives the second run something to mail; the first run removed RejectedData_a.log, and the four
  // others do not qualify.
  fs_.AddFile("in/RejectedData_b.log", "more of ours\n");
  ASSERT_TRUE(run().ok());  // the same files again: nothing more said about them
  EXPECT_EQ(mailer_.messages.size(), 2u);
  want.push_back("Process sending email logs...");
  want.push_back("Success sending email logs!");
  EXPECT_EQ(captured_.lines(), want);

  // Name, owner and mode end up the same as before, so a memory of these alone would keep silent.
  // SetOwner has to be repeated because the new file starts as the service's own.
  fs_.AddFile("in/RejectedData_planted.log", "forged again\n");  // another file at the name
  fs_.SetOwner("in/RejectedData_planted.log", 4242, 0644);
  ASSERT_TRUE(run().ok());
  // One line more and no sending lines: nothing in the inbox qualifies in this third run, so the
  // message count stays at 2.
  want.push_back(left[1]);
  EXPECT_EQ(captured_.lines(), want);
  EXPECT_EQ(mailer_.messages.size(), 2u);
  for (const char* name : {"planted", "unreadable", "shared", "broken"}) {
    EXPECT_TRUE(fs_.Exists(StrCat("in/RejectedData_", name, ".log"))) << name;
  }
}

// After the server's 250 to the message the mail is sent, whatever QUIT gets: the logs go as
// after any success, and the QUIT's failure is a warning, not the end of the service.
TEST_F(ReadLogsTest, QuitFailureAfterTheMailWasAcceptedIsAWarning) {
  fs_.AddFile("in/RejectedData_a.log", "a");
  mailer_.quitResult = Error("EOF");
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(captured_.lines(),
              ElementsAre("Process sending email logs...", "Success sending email logs!",
                          "Warning: the mail was accepted, but QUIT failed: EOF"));
  EXPECT_THAT(removals(), ElementsAre("Remove in/RejectedData_a.log"));
}

// The mailer's error comes back to the caller with its text unchanged and is not logged here. The
// start line stands without a success line, and the log stays in the inbox for a later run.
TEST_F(ReadLogsTest, FailedSendRemovesNothing) {
  fs_.AddFile("in/RejectedData_a.log", "a");
  mailer_.result = Error("dial tcp mail.example.com:587: connect: connection refused");
  EXPECT_EQ(run().message(), "dial tcp mail.example.com:587: connect: connection refused");
  EXPECT_THAT(captured_.lines(), ElementsAre("Process sending email logs..."));
  EXPECT_THAT(removals(), IsEmpty());
  EXPECT_TRUE(fs_.Exists("in/RejectedData_a.log"));
}

// All three logs are already mailed when removal begins. The error at b ends the run with that
// error, so c is not tried, and both stay in the inbox although the mail went out.
TEST_F(ReadLogsTest, FailedRemovalStopsAtThatFile) {
  fs_.AddFile("in/RejectedData_a.log", "a");
  fs_.AddFile("in/RejectedData_b.log", "b");
  fs_.AddFile("in/RejectedData_c.log", "c");
  fs_.FailRemove("in/RejectedData_b.log", "remove in/RejectedData_b.log: permission denied");
  EXPECT_EQ(run().message(), "remove in/RejectedData_b.log: permission denied");
  EXPECT_THAT(
      captured_.lines(),
      ElementsAre("Process sending email logs...", "Success sending email logs!",
                  "Error removing file :  remove in/RejectedData_b.log: permission denied"));
  EXPECT_THAT(removals(),
              ElementsAre("Remove in/RejectedData_a.log", "Remove in/RejectedData_b.log"));
  EXPECT_THAT(fs_.Paths(), ElementsAre("in", "in/RejectedData_b.log", "in/RejectedData_c.log"));
}

TEST_F(ReadLogsTest, ListingFailureIsLoggedAndTheRunGoesOnWithWhatWasListed) {
  struct Case {
    std::string name;
    bool inboxExists;
    // Used twice: as the point where the scripted listing breaks off and as the expected size of
    // Log::files.
    size_t listedBeforeFailure;
    std::string logLine;
    // Zero means that no message is sent at all, not one without attachments.
    size_t attachments;
  };
  const Case kCases[] = {
      {"missing inbox", false, 0, "Error reading directory: open in: no such file or directory", 0},
      {"listing breaks off after one entry", true, 1,
       "Error reading directory: readdirent in: input/output error", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case; files kept from one case would create the inbox another needs to be
    // missing.
    fakes::MemFileSystem fs;
    if (c.inboxExists) {
      fs.AddFile("in/RejectedData_a.log", "a");
      fs.AddFile("in/RejectedData_b.log", "b");
      // Both files exist, but the error comes after one entry, so RejectedData_a.log is listed and
      // mailed and RejectedData_b.log stays unknown to the run.
      fs.FailList("in", "readdirent in: input/output error", c.listedBeforeFailure);
    }
    RecordingMailer mailer;
    fakes::LogCapture captured;
    Log log;
    ASSERT_TRUE(log.ReadLogs(cfg_, fs, mailer).ok());
    ASSERT_FALSE(captured.lines().empty());
    // Compares the first line alone, since the second case goes on to log the sending lines.
    EXPECT_EQ(captured.lines()[0], c.logLine);
    EXPECT_EQ(log.files.size(), c.listedBeforeFailure);
    EXPECT_EQ(mailer.messages.size(), c.attachments > 0 ? 1u : 0u);
    if (c.attachments > 0) {
      EXPECT_THAT(mailer.messages[0].Attachments, ElementsAre(Pair("RejectedData_a.log", "a")));
    }
  }
}

// An attachment's name is written into the mail's headers, where a line break ends the header: the
// rest of the first name would then stand as a Bcc line of its own. A lone carriage return is held
// to the same rule.
TEST_F(ReadLogsTest, NameWithALineBreakIsNeitherAttachedNorRemoved) {
  fs_.AddFile("in/RejectedData_a.log", "a");
  fs_.AddFile("in/RejectedData_x\nBcc: evil@example.com\n.log", "injected");
  fs_.AddFile("in/RejectedData_y\r.log", "injected");
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(mailer_.messages.size(), 1u);
  EXPECT_THAT(mailer_.messages[0].Attachments, ElementsAre(Pair("RejectedData_a.log", "a")));
  EXPECT_TRUE(fs_.Exists("in/RejectedData_x\nBcc: evil@example.com\n.log"));
  EXPECT_TRUE(fs_.Exists("in/RejectedData_y\r.log"));
}

TEST_F(ReadLogsTest, InvalidPatternIsLoggedAndSelectsNothing) {
  cfg_.FileParams.FileLogExp = "RejectedData_(";
  // Contains the pattern's text literally, so falling back to a plain text search would select it
  // and fail the test.
  fs_.AddFile("in/RejectedData_(.log", "a");
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(captured_.lines(),
              ElementsAre("Error compiling fileLogExp: missing ): RejectedData_("));
  EXPECT_THAT(mailer_.messages, IsEmpty());
  EXPECT_THAT(fs_.calls(), ElementsAre("List in"));
}

// The run through the real SmtpMailer: the Email it builds must pass the client's own checks.
TEST_F(ReadLogsTest, SendsThroughTheDialerWithTheConfiguredServer) {
  cfg_.EmailConfig.SmtpHost = "127.0.0.1";
  cfg_.EmailConfig.SmtpPort = "2525";
  fs_.AddFile("in/RejectedData_a.log", "a");
  fakes::ScriptedSmtp server;
  // The replies in order: greeting, two lines for EHLO, AUTH, MAIL, one RCPT for each of the two
  // recipients, DATA, the message, QUIT. Adding a recipient to the fixture needs another 250
  // before the 354.
  server.Serve({"220 hi", "250-hi", "250 AUTH PLAIN", "235 ok", "250 ok", "250 ok", "250 ok",
                "354 go", "250 queued", "221 bye"});
  ASSERT_TRUE(log_.ReadLogs(cfg_, fs_, server).ok());
  EXPECT_EQ(server.host(), "127.0.0.1");
  EXPECT_EQ(server.port(), "2525");
  // A reply left over would mean that the client sent fewer commands than planned, for instance
  // that it skipped a recipient or the QUIT.
  EXPECT_EQ(server.unread(), 0u);
  EXPECT_FALSE(fs_.Exists("in/RejectedData_a.log"));
}

// With rejected orders handed back, the files the logs name come along from their folder (and
// stay there), and the body says where they are and how to deliver them again. Nothing else
// goes out: not a name outside the folder, not another kind of file.
TEST_F(ReadLogsTest, HandedBackOrdersAreAttachedWithWhatToDo) {
  cfg_.FileParams.RejectedOrders = "back";
  fs_.AddDir("in");
  fs_.AddDir("back");
  // Names three order files: one that is in the folder, one whose path climbs out of it, and one
  // that does not exist. The last two are left out without failing the run or holding back the log
  // itself.
  fs_.AddFile("in/RejectedData_2024-03-07_103005.log",
              "Error when processing transaction VEXO : 2\n...\n"
              "Rejected orders to deliver again : RejectedOrders_2024-03-07_103005.csv\n\n"
              "Rejected orders to deliver again : ../in/app.yml\n\n"
              "Rejected orders to deliver again : RejectedOrders_gone.csv\n\n");
  fs_.AddFile("back/RejectedOrders_2024-03-07_103005.csv", "header\nrow\n");
  // Must exist, so that the ../in/app.yml above would resolve; otherwise its absence from the mail
  // would prove nothing.
  fs_.AddFile("in/app.yml", "secret");
  // A clerk's link planted under a name the log gives is not followed.
  fs_.AddFile("in/RejectedData_2024-03-07_103004.log",
              "Rejected orders to deliver again : RejectedOrders_link.csv\n\n");
  fs_.AddSymlink("back/RejectedOrders_link.csv", "../in/app.yml");
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(mailer_.messages.size(), 1u);
  const email::Message& msg = mailer_.messages[0];
  EXPECT_THAT(msg.Attachments,
              ElementsAre(Pair("RejectedData_2024-03-07_103004.log", ::testing::_),
                          Pair("RejectedData_2024-03-07_103005.log", ::testing::_),
                          Pair("RejectedOrders_2024-03-07_103005.csv", "header\nrow\n")));
  // The body is HTML, so the angle brackets around "time" are expected as entities; written raw, a
  // mail reader would take them for a tag and hide the word. The folder names "back" and "in" come
  // from the configuration.
  EXPECT_EQ(msg.Body,
            "Dear all,</br></br>Below are the log files that were <b>REJECTED</b> by the system "
            "when Upload VEXO was running.</br></br>Please find the files attached to this "
            "email.</br></br>The orders rejected for a store, product or courier code that is not "
            "registered yet are attached as RejectedOrders_&lt;time&gt;.csv and kept in back. "
            "Once the codes are registered, move that file into the inbox in to deliver the "
            "orders again.</br></br>Thank you.");
  EXPECT_TRUE(fs_.Exists("back/RejectedOrders_2024-03-07_103005.csv"));  // the clerk's
  EXPECT_FALSE(fs_.Exists("in/RejectedData_2024-03-07_103005.log"));

  // Without the setting the same log goes out alone, under the usual body.
  cfg_.FileParams.RejectedOrders.clear();
  // The file this log names is still in the folder, so it is the cleared setting alone that keeps
  // it out of the second message.
  fs_.AddFile("in/RejectedData_2024-03-07_103006.log",
              "Rejected orders to deliver again : RejectedOrders_2024-03-07_103005.csv\n\n");
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(mailer_.messages.size(), 2u);
  EXPECT_EQ(mailer_.messages[1].Attachments.size(), 1u);
  EXPECT_EQ(mailer_.messages[1].Body, kBody);
}

}  // namespace
}  // namespace orderloader::logger
