#pragma once
// The connection string of the database layer, in the MySQL client's form
//   user[:password]@tcp(host[:port])/dbname?name=value&...
//   user[:password]@unix(/path/to/socket)/dbname?name=value&...
// parsed into what a new connection needs. Error texts never contain the password.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "base/error.h"

namespace orderloader::database {

struct DsnConfig {
  enum class Net { kTcp, kUnix };

  std::string user;
  std::string password;
  Net net = Net::kTcp;
  std::string host = "127.0.0.1";  // tcp only
  unsigned port = 3306;            // tcp only
  std::string socket;              // unix only
  std::string dbName;

  // loc: the connection's zone, into which times are converted before they are sent and in
  // which date-time columns are read. UTC when absent; "Local" is the host's zone.
  absl::TimeZone loc = absl::UTCTimeZone();
  std::string locName = "UTC";
  bool parseTime = false;
  std::string charset;  // empty: the collation's character set
  std::string collation = "utf8mb4_general_ci";
  bool collationSet = false;  // collation given in the string
  // Zero: the client's default (no limit of its own for reads and writes). Connector/C counts
  // in whole seconds, so a set value is rounded up to the next second.
  absl::Duration timeout = absl::ZeroDuration();
  absl::Duration readTimeout = absl::ZeroDuration();
  absl::Duration writeTimeout = absl::ZeroDuration();
  uint64_t maxAllowedPacket = 0;  // 0: ask the server on each new connection
  // tls: whether connections are encrypted, and whether the server's certificate and name are
  // verified. kVerify checks them against tlsCa, or the system's trusted roots without it;
  // kSkipVerify encrypts without checking who answers; kPreferred encrypts where the server
  // offers it and talks plainly where not; kOff never encrypts.
  enum class Tls { kOff, kPreferred, kSkipVerify, kVerify };
  Tls tls = Tls::kOff;
  std::string tlsCa;    // tlsCa: a PEM file of the roots to trust instead of the system's
  std::string tlsCert;  // tlsCert: a client certificate (PEM) for a server that asks for one
  std::string tlsKey;   // tlsKey: its private key, where tlsCert's file does not hold it
  // Every other option, in the order given: sent as SET name=value on each new connection.
  std::vector<std::pair<std::string, std::string>> sessionVariables;
};

// Fills *cfg from the connection string; a malformed string is an error whose text says what is
// wrong ("invalid DSN: ...").
Error ParseDsn(std::string_view dsn, DsnConfig* cfg);

// A connection string parsed once, where it is read: the settings every connection is opened
// with, or why the text could not be parsed. Opened with an error, the layer tries no connection
// and every statement fails with that error.
struct ParsedDsn {
  DsnConfig config;
  Error error;
};
ParsedDsn ParseDsn(std::string_view dsn);

// Writes the inside of a quoted literal as the connection it goes to reads it, or fails when the
// text cannot be written so there. Only the client library knows the rules of the connection's
// character set and sql_mode, so the connection gives it.
using LiteralEscaper = absl::FunctionRef<Error(std::string_view text, std::string* escaped)>;

// The value of a session variable as SQL: numbers and bare words as they are, anything else as a
// quoted literal whose inside escape writes. A value written in single quotes is taken without
// them. escape's error is returned as it is, and *sql is then left as it was.
Error SessionValueSql(std::string_view value, LiteralEscaper escape, std::string* sql);

// Whether an sql_mode (the server's answer, or a connection string's value with or without its
// quotes: words between commas, in any case) is strict, so that the server refuses a value it
// would otherwise store cut short or changed: it holds STRICT_TRANS_TABLES, STRICT_ALL_TABLES or
// TRADITIONAL.
bool IsStrictSqlMode(std::string_view mode);

// The sql_mode of the service's sessions, made from the one a new connection has after the
// connection string's variables (as the server reports it): STRICT_TRANS_TABLES and
// STRICT_ALL_TABLES added where missing, NO_ZERO_DATE taken out (a strict session would refuse
// the zero date that times never set are stored as) and with it TRADITIONAL, which would bring
// it back, every other word kept in its order. Equal to mode when nothing is to change.
std::string StrictSessionSqlMode(std::string_view mode);

// The SET NAMES statement that gives a new connection its character set and collation.
std::string SetNamesSql(const DsnConfig& cfg);
// The character set announced in the handshake.
std::string HandshakeCharset(const DsnConfig& cfg);

}  // namespace orderloader::database
