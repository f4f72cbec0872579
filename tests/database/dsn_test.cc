/*
 * Checks how a connection string becomes a DsnConfig, and how parts of that configuration become
 * the SQL that sets up a session. Nearly every test walks a table of cases, with the input as the
 * trace so that a failure names its case. The parser is tested for accepted forms, TLS options,
 * the time zone and refusals. The session helpers follow: quoting of variable values, SET NAMES,
 * and the recognition and completion of strict SQL modes. Values that need escaping go through a
 * callback, which lets these tests run without a connection.
 */
#include "database/dsn.h"

#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "gtest/gtest.h"

namespace orderloader::database {
namespace {

// The parsed form on one line, so a table of cases reads as the operator writes them.
std::string describe(const DsnConfig& c) {
  // Each variable ends in a semicolon and keeps its place in the list, so both the order and an
  // empty list show in the result.
  std::string vars;
  for (const auto& [name, value] : c.sessionVariables) vars += name + "=" + value + ";";
  // Only the fields that belong to the network kind are printed: a host and port for TCP, a path
  // for a socket.
  std::string where = c.net == DsnConfig::Net::kTcp ? absl::StrFormat("tcp %s %d", c.host, c.port)
                                                    : absl::StrFormat("unix %s", c.socket);
  return absl::StrFormat(
      "user=%s pass=%s %s db=%s loc=%s parseTime=%s charset=%s collation=%s timeouts=%s/%s/%s "
      "packet=%d vars=%s",
      c.user, c.password, where, c.dbName, c.locName, c.parseTime ? "true" : "false", c.charset,
      c.collation, absl::FormatDuration(c.timeout), absl::FormatDuration(c.readTimeout),
      absl::FormatDuration(c.writeTimeout), c.maxAllowedPacket, vars);
}

TEST(ParseDsnTest, AcceptsTheClientForms) {
  struct Case {
    std::string_view dsn, want;
  };
  constexpr Case kCases[] = {
      {"user:pass@tcp(127.0.0.1:3306)/orders?parseTime=true&loc=Local",
       "user=user pass=pass tcp 127.0.0.1 3306 db=orders loc=Local parseTime=true charset= "
       "collation=utf8mb4_general_ci timeouts=0/0/0 packet=0 vars="},
      {"root@tcp(db.example:3307)/x",
       "user=root pass= tcp db.example 3307 db=x loc=UTC parseTime=false charset= "
       "collation=utf8mb4_general_ci timeouts=0/0/0 packet=0 vars="},
      {"root:@tcp(db.example)/x",  // no port: the default one
       "user=root pass= tcp db.example 3306 db=x loc=UTC parseTime=false charset= "
       "collation=utf8mb4_general_ci timeouts=0/0/0 packet=0 vars="},
      {"u:p@tcp([::1]:3310)/x?parseTime=1",
       "user=u pass=p tcp ::1 3310 db=x loc=UTC parseTime=true charset= "
       "collation=utf8mb4_general_ci timeouts=0/0/0 packet=0 vars="},
      {"u:p@unix(/run/mysqld/mysqld.sock)/x?charset=utf8mb4,utf8&collation=utf8mb4_bin",
       "user=u pass=p unix /run/mysqld/mysqld.sock db=x loc=UTC parseTime=false "
       "charset=utf8mb4 collation=utf8mb4_bin timeouts=0/0/0 packet=0 vars="},
      {"u:p@ss:w/rd?@tcp(h:1)/x?parseTime=True",  // the password may hold @ : / ?
       "user=u pass=p@ss:w/rd? tcp h 1 db=x loc=UTC parseTime=true charset= "
       "collation=utf8mb4_general_ci timeouts=0/0/0 packet=0 vars="},
      {"/x",
       "user= pass= tcp 127.0.0.1 3306 db=x loc=UTC parseTime=false charset= "
       "collation=utf8mb4_general_ci timeouts=0/0/0 packet=0 vars="},
      {"u@tcp(h:1)/?loc=Asia%2FJakarta&timeout=5s&readTimeout=500ms&writeTimeout=1m30s",
       "user=u pass= tcp h 1 db= loc=Asia/Jakarta parseTime=false charset= "
       "collation=utf8mb4_general_ci timeouts=5s/500ms/1m30s packet=0 vars="},
      {"u@tcp(h:1)/x?sql_mode=%27TRADITIONAL%27&time_zone=%2B07%3A00&wait_timeout=100&"
       "allowNativePasswords=true&maxAllowedPacket=4194304&&",
       "user=u pass= tcp h 1 db=x loc=UTC parseTime=false charset= "
       "collation=utf8mb4_general_ci timeouts=0/0/0 packet=4194304 "
       "vars=sql_mode='TRADITIONAL';time_zone=+07:00;wait_timeout=100;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    // A new configuration for each case, so that a value set by one string cannot pass for the
    // default of the next.
    DsnConfig cfg;
    Error err = ParseDsn(c.dsn, &cfg);
    // ASSERT ends the whole test at the first string refused, since describing a configuration
    // that was not parsed would tell nothing.
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(describe(cfg), c.want);
  }
}

TEST(ParseDsnTest, TlsModesAndTheirFiles) {
  struct Case {
    std::string_view options;
    DsnConfig::Tls tls;
    std::string_view ca, cert, key;
  };
  using Tls = DsnConfig::Tls;
  // No tls option means the same as tls=false, and "1" the same as "true". The file paths are
  // unescaped like other values, and neither their order nor their distance from the mode matters.
  const Case kCases[] = {
      {"", Tls::kOff, "", "", ""},
      {"tls=false", Tls::kOff, "", "", ""},
      {"tls=true", Tls::kVerify, "", "", ""},
      {"tls=1", Tls::kVerify, "", "", ""},
      {"tls=skip-verify", Tls::kSkipVerify, "", "", ""},
      {"tls=preferred", Tls::kPreferred, "", "", ""},
      {"tls=true&tlsCa=%2Fetc%2Forderloader%2Fdb-ca.pem", Tls::kVerify,
       "/etc/orderloader/db-ca.pem", "", ""},
      // The files may come before the mode; a key may be in the certificate's own file.
      {"tlsCert=client.pem&tlsKey=client.key&tls=true", Tls::kVerify, "", "client.pem",
       "client.key"},
      {"tls=preferred&tlsCert=both.pem", Tls::kPreferred, "", "both.pem", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    DsnConfig cfg;
    // The first case has no options at all, so its string ends in a bare "?", which must parse
    // too.
    Error err = ParseDsn(StrCat("u:p@tcp(db.example:3306)/x?", c.options), &cfg);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(cfg.tls, c.tls);
    EXPECT_EQ(cfg.tlsCa, c.ca);
    EXPECT_EQ(cfg.tlsCert, c.cert);
    EXPECT_EQ(cfg.tlsKey, c.key);
    EXPECT_TRUE(cfg.sessionVariables.empty());  // none of them is a server variable
  }
}

TEST(ParseDsnTest, LocNamesTheConnectionZone) {
  DsnConfig cfg;
  ASSERT_TRUE(ParseDsn("u@tcp(h:1)/x?loc=Asia%2FJakarta", &cfg).ok());
  // Noon in UTC is 19:00 in Jakarta, seven hours ahead, so the check fails if loc is only kept as
  // a name and the zone stays UTC.
  absl::Time noon = absl::FromCivil(absl::CivilSecond(2024, 3, 7, 12, 0, 0), absl::UTCTimeZone());
  EXPECT_EQ(absl::FormatTime("%H:%M", noon, cfg.loc), "19:00");
}

TEST(ParseDsnTest, RejectsMalformedStringsWithoutShowingThePassword) {
  struct Case {
    std::string_view dsn, want;
  };
  // A port left out gets the default, but a colon with nothing after it is an error, as is 99999,
  // which is over 65535. A duration needs a unit and may not be negative, so "5" and "-1s" are
  // both refused. Charset and collation names go unquoted into SET NAMES, so a quote or a
  // semicolon in them is refused here. Messages show an option's value unescaped: Mars%2FOlympus
  // is reported as Mars/Olympus.
  constexpr Case kCases[] = {
      {"user:s3cret@tcp(127.0.0.1:3306)",
       "invalid DSN: missing the slash before the database name"},
      {"user:s3cret@tcp(127.0.0.1:3306/orders",
       "invalid DSN: network address not terminated (missing closing parenthesis)"},
      {"user:s3cret@tcp127.0.0.1:3306)/orders",
       "invalid DSN: network address has a closing parenthesis but no opening one"},
      {"user:s3cret@udp(127.0.0.1:3306)/orders", "invalid DSN: unknown network \"udp\""},
      {"user:s3cret@tcp(127.0.0.1:99999)/orders",
       "invalid DSN: invalid port in address \"127.0.0.1:99999\""},
      {"user:s3cret@tcp(127.0.0.1:)/orders", "invalid DSN: invalid port in address \"127.0.0.1:\""},
      {"user:s3cret@tcp([::1/orders",
       "invalid DSN: network address not terminated (missing closing parenthesis)"},
      {"user:s3cret@tcp(h:1)/orders?parseTime=yes",
       "invalid DSN: parseTime must be true or false, got \"yes\""},
      {"user:s3cret@tcp(h:1)/orders?parseTime",
       "invalid DSN: option \"parseTime\" has no value (name=value)"},
      {"user:s3cret@tcp(h:1)/orders?=true", "invalid DSN: an option has no name (name=value)"},
      {"user:s3cret@tcp(h:1)/orders?loc=Mars%2FOlympus",
       "invalid DSN: unknown time zone \"Mars/Olympus\" in option loc"},
      {"user:s3cret@tcp(h:1)/orders?loc=Asia%2",
       "invalid DSN: invalid escape in the value of option \"loc\""},
      {"user:s3cret@tcp(h:1)/orders?timeout=5",
       "invalid DSN: timeout must be a duration such as 5s or 500ms, got \"5\""},
      {"user:s3cret@tcp(h:1)/orders?readTimeout=-1s",
       "invalid DSN: readTimeout must be a duration such as 5s or 500ms, got \"-1s\""},
      {"user:s3cret@tcp(h:1)/orders?collation=utf8mb4%27--",
       "invalid DSN: invalid collation \"utf8mb4'--\""},
      {"user:s3cret@tcp(h:1)/orders?charset=utf8;drop",
       "invalid DSN: invalid charset \"utf8;drop\""},
      {"user:s3cret@tcp(h:1)/orders?maxAllowedPacket=lots",
       "invalid DSN: maxAllowedPacket must be a number of bytes, got \"lots\""},
      {"user:s3cret@tcp(h:1)/orders?sql-mode=x",
       "invalid DSN: option \"sql-mode\" is not a variable name"},
      {"user:s3cret@tcp(h:1)/orders?tls=required",
       "invalid DSN: tls must be true, false, skip-verify or preferred, got \"required\""},
      // A file named for a connection that never encrypts would go unused without a word.
      {"user:s3cret@tcp(h:1)/orders?tlsCa=%2Fetc%2Fca.pem",
       "invalid DSN: tlsCa needs tls=true, skip-verify or preferred"},
      {"user:s3cret@tcp(h:1)/orders?tls=false&tlsCert=c.pem",
       "invalid DSN: tlsCert needs tls=true, skip-verify or preferred"},
      {"user:s3cret@tcp(h:1)/orders?tls=true&tlsKey=k.pem",
       "invalid DSN: tlsKey needs tlsCert, the certificate it belongs to"},
      {"user:s3cret@tcp(h:1)/orders?tls=true&tlsCa=", "invalid DSN: tlsCa names no file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    DsnConfig cfg;
    Error err = ParseDsn(c.dsn, &cfg);
    EXPECT_EQ(err.message(), c.want);
    // Each string above carries this password, so the check holds for a new case as well, even if
    // its expected text were copied from a message that shows it.
    EXPECT_EQ(err.message().find("s3cret"), std::string_view::npos);
  }
}

// The quoting is the statement's; the inside of a literal is the connection's to write (its
// character set decides what a backslash ends), so it comes from the escaper, marked here.
TEST(SessionValueSqlTest, QuotesAllButNumbersAndWords) {
  struct Case {
    std::string_view value, want;
  };
  // Only plain numbers and single words go bare; a comma, a sign with a colon or an empty value
  // brings quotes. One pair of outer quotes is taken off before escaping, so 'TRADITIONAL' is not
  // quoted twice. A lone quote is no pair and is escaped as text, while two quotes are a pair
  // around nothing. Quotes inside the text stay for the escaper.
  constexpr Case kCases[] = {
      {"100", "100"},
      {"-1.5", "-1.5"},
      {"TRADITIONAL", "TRADITIONAL"},
      {"'TRADITIONAL'", "'<TRADITIONAL>'"},  // already quoted, as other clients' strings write it
      {"ANSI,TRADITIONAL", "'<ANSI,TRADITIONAL>'"},
      {"+07:00", "'<+07:00>'"},
      {"x'; DROP TABLE store; --", "'<x'; DROP TABLE store; -->'"},
      {"a\\b", "'<a\\b>'"},
      {"", "'<>'"},
      {"'", "'<'>'"},
      {"''", "'<>'"},
  };
  // The angle brackets show exactly which text was handed to the escaper, and that its result
  // lands between the quotes unchanged.
  auto mark = [](std::string_view text, std::string* escaped) {
    *escaped = StrCat("<", text, ">");
    return Error();
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    std::string sql;
    ASSERT_TRUE(SessionValueSql(c.value, mark, &sql).ok());
    EXPECT_EQ(sql, c.want);
  }
}

TEST(SessionValueSqlTest, RefusalOfTheEscaperIsReturned) {
  auto refuse = [](std::string_view, std::string*) { return Error("no character of gbk"); };
  // A known text beforehand shows that a refusal leaves the output untouched.
  std::string sql = "unchanged";
  EXPECT_EQ(SessionValueSql("a'b", refuse, &sql).message(), "no character of gbk");
  EXPECT_EQ(sql, "unchanged");
  // Numbers and words need no escaping, so nothing can refuse them.
  EXPECT_TRUE(SessionValueSql("28800", refuse, &sql).ok());
  EXPECT_EQ(sql, "28800");
}

TEST(SetNamesSqlTest, FollowsCharsetAndCollation) {
  struct Case {
    std::string_view dsn, want;
  };
  // With no charset given, it is the part of the collation's name before the first underscore:
  // latin1_swedish_ci gives latin1. A charset alone sends no COLLATE, because the default utf8mb4
  // collation does not belong to latin1 and the server would refuse the pair.
  constexpr Case kCases[] = {
      {"u@tcp(h:1)/x", "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci"},
      {"u@tcp(h:1)/x?charset=latin1", "SET NAMES latin1"},
      {"u@tcp(h:1)/x?charset=utf8mb4&collation=utf8mb4_bin",
       "SET NAMES utf8mb4 COLLATE utf8mb4_bin"},
      {"u@tcp(h:1)/x?collation=latin1_swedish_ci", "SET NAMES latin1 COLLATE latin1_swedish_ci"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    DsnConfig cfg;
    ASSERT_TRUE(ParseDsn(c.dsn, &cfg).ok());
    EXPECT_EQ(SetNamesSql(cfg), c.want);
  }
}

TEST(SqlModeTest, StrictModesAreTold) {
  struct Case {
    std::string_view mode;
    bool strict;
  };
  // The list may stand in quotes, as in a connection string, and may have spaces after its commas.
  // TRADITIONAL counts as strict because it includes the strict modes. The last name contains
  // STRICT_TRANS_TABLES, so a plain substring search would get it wrong.
  constexpr Case kCases[] = {
      {"", false},
      {"''", false},
      {"NO_ENGINE_SUBSTITUTION", false},
      {"ALLOW_INVALID_DATES,NO_ZERO_DATE", false},
      {"STRICT_TRANS_TABLES", true},
      {"'NO_ENGINE_SUBSTITUTION,STRICT_ALL_TABLES'", true},
      {"traditional", true},  // the server takes mode names in any case
      {"NO_ENGINE_SUBSTITUTION, strict_trans_tables", true},
      {"NOT_STRICT_TRANS_TABLES_AT_ALL", false},  // whole words only
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(IsStrictSqlMode(c.mode), c.strict);
  }
}

TEST(SqlModeTest, SessionsGetBothStrictModesKeepTheRestAndLoseNoZeroDate) {
  struct Case {
    std::string_view mode, want;
  };
  // Missing strict modes are added at the end, STRICT_TRANS_TABLES first; one already there keeps
  // its place and is not repeated. TRADITIONAL alone is replaced by the modes it stands for, less
  // NO_ZERO_DATE, since dropping the word without them would lose NO_ZERO_IN_DATE and the others.
  // NO_ZERO_DATE alone leaves just the two strict modes.
  constexpr Case kCases[] = {
      {"", "STRICT_TRANS_TABLES,STRICT_ALL_TABLES"},
      {"NO_ENGINE_SUBSTITUTION", "NO_ENGINE_SUBSTITUTION,STRICT_TRANS_TABLES,STRICT_ALL_TABLES"},
      // MariaDB's default: the one missing is added at the end, the order kept.
      {"STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION",
       "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION,"
       "STRICT_ALL_TABLES"},
      // TRADITIONAL as the server reports it: NO_ZERO_DATE would refuse the zero date of the
      // times never set, and TRADITIONAL would set it again; NO_ZERO_IN_DATE (a zero month or
      // day) stays.
      {"STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
       "ERROR_FOR_DIVISION_BY_ZERO,TRADITIONAL,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION",
       "STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,ERROR_FOR_DIVISION_BY_ZERO,"
       "NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION"},
      {"TRADITIONAL",
       "STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,ERROR_FOR_DIVISION_BY_ZERO,"
       "NO_AUTO_CREATE_USER"},
      {"ANSI_QUOTES,STRICT_ALL_TABLES", "ANSI_QUOTES,STRICT_ALL_TABLES,STRICT_TRANS_TABLES"},
      {"NO_ZERO_DATE", "STRICT_TRANS_TABLES,STRICT_ALL_TABLES"},
      // Nothing to change: the same text, so no statement is sent.
      {"STRICT_ALL_TABLES,STRICT_TRANS_TABLES", "STRICT_ALL_TABLES,STRICT_TRANS_TABLES"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    // The comparison is of the whole text, so the order of the modes is fixed along with the set.
    EXPECT_EQ(StrictSessionSqlMode(c.mode), c.want);
  }
}

}  // namespace
}  // namespace orderloader::database
