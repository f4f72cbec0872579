#include "database/connection.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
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

Error Connect(const DsnConfig& cfg, const StatementHook& onStatement, bool localInfile,
              std::unique_ptr<Connection>* out) {
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return Error("mysql_init: out of memory");
  unsigned protocol = cfg.net == DsnConfig::Net::kTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  std::string charset = HandshakeCharset(cfg);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, charset.c_str());
  auto seconds = [](absl::Duration d) {
    return static_cast<unsigned>(
        std::max<int64_t>(1, absl::ToInt64Seconds(absl::Ceil(d, absl::Seconds(1)))));
  };
  if (cfg.timeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.timeout);
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (cfg.readTimeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.readTimeout);
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (cfg.writeTimeout > absl::ZeroDuration()) {
    unsigned s = seconds(cfg.writeTimeout);
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  // The client must never reconnect on its own: a statement that went to a lost connection
  // would be sent again without the caller knowing.
  my_bool reconnect = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &reconnect);
  // Only where the bulk mode asks for it: the rows it sends come from the layer's own reader,
  // never from a file the server names.
  my_bool infile = localInfile ? 1 : 0;
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &infile);
  bool tcp = cfg.net == DsnConfig::Net::kTcp;
  if (!mysql_real_connect(m.get(), tcp ? cfg.host.c_str() : "localhost", cfg.user.c_str(),
                          cfg.password.c_str(), cfg.dbName.empty() ? nullptr : cfg.dbName.c_str(),
                          tcp ? cfg.port : 0, tcp ? nullptr : cfg.socket.c_str(), 0)) {
    return ClientError(mysql_errno(m.get()), mysql_sqlstate(m.get()), mysql_error(m.get()));
  }
  auto c = std::make_unique<Connection>();
  c->mysql = std::move(m);
  c->cfg = &cfg;
  c->onStatement = &onStatement;
  if (Error err = setup(*c, SetNamesSql(cfg)); !err.ok()) return err;
  for (const auto& [name, value] : cfg.sessionVariables) {
    std::string sql;
    auto escape = [&](std::string_view text, std::string* escaped) {
      return escapeLiteral(*c, text, escaped);
    };
    if (Error err = SessionValueSql(value, escape, &sql); !err.ok()) {
      return Error(StrCat("invalid DSN: the value of option ", Quote(name),
                          " cannot be sent on this connection: ", err.message()));
    }
    if (Error err = setup(*c, StrCat("SET ", name, "=", sql)); !err.ok()) return err;
  }
  // One round trip for both: the packet limit, unless the connection string fixes it, and the
  // key step, which a session variable of the string may have set.
  static constexpr std::string_view kAsk =
      "SELECT @@max_allowed_packet, @@auto_increment_increment";
  if (mysql_real_query(c->get(), kAsk.data(), kAsk.size()) != 0) return ConnError(*c);
  ResultPtr res(mysql_store_result(c->get()));
  if (!res) return ConnError(*c);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  auto number = [&](int i) {
    uint64_t n = 0;
    if (row != nullptr && row[i] != nullptr)
      std::from_chars(row[i], row[i] + std::strlen(row[i]), n);
    return n;
  };
  const uint64_t packet = number(0), step = number(1);
  if (cfg.maxAllowedPacket > 0) {
    c->maxPacket = cfg.maxAllowedPacket;
  } else if (packet > 0) {
    c->maxPacket = packet;
  }
  if (step > 0) c->autoIncrementStep = step;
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
