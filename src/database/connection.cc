#include "database/connection.h"

#include <errmsg.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/strings.h"

namespace orderloader::database {
namespace {

// Errors after which a connection cannot be trusted with another statement: every error of the
// client itself (lost, gone away, out of sync) and the server's own "going away" errors.
bool breaksConnection(unsigned code) {
  return (code >= 2000 && code < 3000) || code == 1053 /* shutdown in progress */ ||
         code == 1152 /* aborted connection */ ||
         code == 1153 /* packet too large: the server hangs up after saying so */ ||
         code == 1927 /* connection killed */ || code == 4031 /* disconnected for inactivity */;
}

// A set-up statement of a new connection: not reported, its result dropped.
Error setup(Connection& c, const std::string& sql) {
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) return ConnError(c);
  ResultPtr res(mysql_store_result(c.get()));
  return {};
}

// The inside of a quoted literal as the server reads it on this connection: escaped by the client
// library for the connection's character set (and for NO_BACKSLASH_ESCAPES, when an earlier
// variable set it), so a multi-byte character that ends in a backslash or a quote stays one
// character. A broken multi-byte sequence is refused: what the server makes of it next to the
// closing quote is not ours to guess.
Error escapeLiteral(Connection& c, std::string_view text, std::string* escaped) {
  MY_CHARSET_INFO info{};
  mysql_get_character_set_info(c.get(), &info);
  const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(info.number);
  if (cs == nullptr) return Error("the connection's character set is not known to the client");
  if (cs->char_maxlen > 1 && cs->mb_valid != nullptr && cs->mb_charlen != nullptr) {
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end;) {
      if (unsigned n = cs->mb_valid(p, end); n > 1) {
        p += n;
      } else if (cs->mb_charlen(static_cast<unsigned char>(*p)) > 1) {
        return Error(StrCat("it holds bytes that are no character of ", cs->csname));
      } else {
        ++p;
      }
    }
  }
  escaped->resize(text.size() * 2 + 1);
  const unsigned long n = mysql_real_escape_string(c.get(), escaped->data(), text.data(),
                                                   static_cast<unsigned long>(text.size()));
  if (n == static_cast<unsigned long>(-1)) {
    return Error(StrCat("the client cannot escape it in ", cs->csname));
  }
  escaped->resize(n);
  return {};
}

// The local-file callbacks of Connector/C, whose user data is the Connection. A request is
// taken only when the connection offers a file under exactly the name the server asks for.
int localFileInit(void** ptr, const char* fileName, void* userdata) {
  auto* c = static_cast<Connection*>(userdata);
  *ptr = c;
  const std::string_view name = fileName == nullptr ? std::string_view() : fileName;
  if (c->localFile.read && !c->localFile.name.empty() && name == c->localFile.name) return 0;
  c->localFile.refused = std::string(name);
  return 1;
}

int localFileRead(void* ptr, char* buf, unsigned int len) {
  size_t n = static_cast<Connection*>(ptr)->localFile.read(buf, len);
  return static_cast<int>(std::min<size_t>(n, INT_MAX));
}

void localFileEnd(void* /*ptr*/) {}

// Called only after a refused request (reading from memory does not fail). The error's number
// is one of the client's own, so the connection is dropped: a server that asks for a file it
// was never offered is not sent another statement.
int localFileError(void* ptr, char* msg, unsigned int len) {
  const auto* c = static_cast<const Connection*>(ptr);
  const std::string text =
      StrCat("refused the server's request for the local file ", Quote(c->localFile.refused),
             ": only the rows of a load of this service are sent");
  if (len > 0) {
    const size_t n = std::min<size_t>(text.size(), len - 1);
    std::memcpy(msg, text.data(), n);
    msg[n] = '\0';
  }
  return CR_UNKNOWN_ERROR;
}

// The connection string's TLS mode as client options. Each needs TLS of the client (use_ssl,
// which MYSQL_OPT_SSL_ENFORCE sets); with verification off the client talks plainly to a server
// that offers no TLS, which Connect allows for tls=preferred alone.
void tlsOptions(MYSQL* m, const DsnConfig& cfg) {
  if (cfg.tls == DsnConfig::Tls::kOff) return;
  my_bool on = 1;
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  // The certificate against the trusted roots and its name against the host: tlsCa, or the
  // system's roots (the library's OpenSSL default paths) without it.
  my_bool verify = cfg.tls == DsnConfig::Tls::kVerify ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  if (!cfg.tlsCa.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, cfg.tlsCa.c_str());
  if (!cfg.tlsCert.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, cfg.tlsCert.c_str());
  if (!cfg.tlsKey.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, cfg.tlsKey.c_str());
}

}  // namespace

void InitClientLibrary() {
  // mysql_library_init is not thread-safe, and mysql_init calls it when nobody did.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error ConnError(Connection& c) {
  unsigned code = mysql_errno(c.get());
  c.lastError = code;
  if (breaksConnection(code)) c.broken = true;
  return ClientError(code, mysql_sqlstate(c.get()), mysql_error(c.get()));
}

Error StmtError(Connection& c, MYSQL_STMT* s) {
  unsigned code = mysql_stmt_errno(s);
  c.lastError = code;
  if (breaksConnection(code)) c.broken = true;
  return ClientError(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// A pooled connection whose server closed it (a restart, wait_timeout) has something to read:
// the end of the stream or the server's farewell. Checking costs one poll and no round trip,
// and keeps a statement from going to a dead connection where it would fail for nothing.
bool LooksAlive(const Connection& c) {
  int fd = static_cast<int>(mysql_get_socket(c.get()));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

namespace {

// The client's options for a new connection, before it connects.
void clientOptions(Connection& c, const DsnConfig& cfg, bool localInfile) {
  MYSQL* m = c.get();
  unsigned protocol = cfg.net == DsnConfig::Net::kTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  const std::string charset = HandshakeCharset(cfg);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  auto seconds = [](absl::Duration d) {
    return static_cast<unsigned>(
        std::max<int64_t>(1, absl::ToInt64Seconds(absl::Ceil(d, absl::Seconds(1)))));
  };
  if (cfg.timeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.timeout);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (cfg.readTimeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.readTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (cfg.writeTimeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.writeTimeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  // The client must never reconnect on its own: a statement that went to a lost connection
  // would be sent again without the caller knowing.
  my_bool reconnect = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
  // Local files only where the bulk mode asks for them. The library reads this option as an
  // unsigned int: a narrower value would leave the rest to whatever lies beside it on the stack.
  unsigned int localFiles = localInfile ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localFiles);
  // Never the library's own handler, which opens whatever file the server names: ours sends
  // only what the connection offers, and nothing outside a load of ours.
  mysql_set_local_infile_handler(m, localFileInit, localFileRead, localFileEnd, localFileError, &c);
  tlsOptions(m, cfg);
}

// What a connected session is given before its first statement: its character set, the
// connection string's variables, its packet limit and key step, and a strict sql_mode.
Error sessionSetup(Connection& c, const DsnConfig& cfg) {
  if (Error err = setup(c, SetNamesSql(cfg)); !err.ok()) return err;
  auto escape = [&](std::string_view text, std::string* escaped) {
    return escapeLiteral(c, text, escaped);
  };
  for (const auto& [name, value] : cfg.sessionVariables) {
    std::string sql;
    if (Error err = SessionValueSql(value, escape, &sql); !err.ok()) {
      return Error(StrCat("invalid DSN: the value of option ", Quote(name),
                          " cannot be sent on this connection: ", err.message()));
    }
    if (Error err = setup(c, StrCat("SET ", name, "=", sql)); !err.ok()) return err;
  }
  // One round trip for all three: the packet limit, unless the connection string fixes it, the
  // key step, which a session variable of the string may have set, and the session's sql_mode.
  static constexpr std::string_view kAsk =
      "SELECT @@max_allowed_packet, @@auto_increment_increment, @@SESSION.sql_mode";
  if (mysql_real_query(c.get(), kAsk.data(), kAsk.size()) != 0) return ConnError(c);
  ResultPtr res(mysql_store_result(c.get()));
  if (!res) return ConnError(c);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  auto number = [&](int i) {
    uint64_t n = 0;
    if (row != nullptr && row[i] != nullptr)
      std::from_chars(row[i], row[i] + std::strlen(row[i]), n);
    return n;
  };
  const uint64_t packet = number(0), step = number(1);
  const std::string mode = row != nullptr && row[2] != nullptr ? row[2] : "";
  res.reset();
  if (cfg.maxAllowedPacket > 0) {
    c.maxPacket = cfg.maxAllowedPacket;
  } else if (packet > 0) {
    c.maxPacket = packet;
  }
  if (step > 0) c.autoIncrementStep = step;
  // Strict for every write, whatever the server's default or the connection string says: a
  // value too long for its column or an impossible date is then refused and its order
  // rejected, never stored cut short or as the zero date with a mere warning.
  if (std::string strict = StrictSessionSqlMode(mode); strict != mode) {
    std::string sql;
    if (Error err = SessionValueSql(strict, escape, &sql); !err.ok()) return err;
    if (Error err = setup(c, StrCat("SET SESSION sql_mode=", sql)); !err.ok()) return err;
  }
  return {};
}

}  // namespace

Error Connect(const DsnConfig& cfg, const StatementHook& onStatement, bool localInfile,
              std::unique_ptr<Connection>* out) {
  auto c = std::make_unique<Connection>();
  c->mysql.reset(mysql_init(nullptr));
  if (!c->mysql) return Error("mysql_init: out of memory");
  clientOptions(*c, cfg, localInfile);
  MYSQL* m = c->get();
  const bool tcp = cfg.net == DsnConfig::Net::kTcp;
  if (!mysql_real_connect(m, tcp ? cfg.host.c_str() : "localhost", cfg.user.c_str(),
                          cfg.password.c_str(), cfg.dbName.empty() ? nullptr : cfg.dbName.c_str(),
                          tcp ? cfg.port : 0, tcp ? nullptr : cfg.socket.c_str(), 0)) {
    return ClientError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  }
  // Only tls=preferred may go on in plain text: the client falls back to it by itself where the
  // server offers no TLS and nothing is verified.
  if ((cfg.tls == DsnConfig::Tls::kSkipVerify || cfg.tls == DsnConfig::Tls::kVerify) &&
      mysql_get_ssl_cipher(m) == nullptr) {
    return Error(StrCat("the server offers no TLS, which the connection string asks for (tls=",
                        cfg.tls == DsnConfig::Tls::kVerify ? "true" : "skip-verify", ")"));
  }
  c->cfg = &cfg;
  c->onStatement = &onStatement;
  if (Error err = sessionSetup(*c, cfg); !err.ok()) return err;
  *out = std::move(c);
  return {};
}

Error Exec(Connection& c, std::string_view sql) {
  c.Report(sql);
  if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0) return ConnError(c);
  ResultPtr res(mysql_store_result(c.get()));  // none for these statements; drained if any
  return {};
}

}  // namespace orderloader::database
