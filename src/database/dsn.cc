/*
 * Turns a connection string into a DsnConfig and builds the SQL text that puts a new session into
 * the wanted state. Parsing cuts the string from the outside in: options off the end, then the
 * database name, the user part and the address, after which each option is unescaped and stored in
 * its field or kept as a session variable. The work is done on a local config that reaches the
 * caller only once every check has passed. The SQL helpers work from the finished settings and
 * rely on names the parser has limited to word characters. Nothing here keeps state between calls.
 */
#include "database/dsn.h"

#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/strings.h"

namespace orderloader::database {
namespace {

// The connection string's TLS file options, each with the setting it fills.
std::array<std::pair<std::string_view, std::string*>, 3> tlsFiles(DsnConfig& cfg) {
  // The pointers lead into cfg itself, so the array may be used only while that config exists.
  // Parsing an option and the final TLS checks both go through this table, so a new file option
  // added here gets both.
  return {{{"tlsCa", &cfg.tlsCa}, {"tlsCert", &cfg.tlsCert}, {"tlsKey", &cfg.tlsKey}}};
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True for a non-empty run of ASCII letters, digits and underscores. Charsets, collations and
// variable names must pass it because they go into SQL without quotes; a blank, quote or semicolon
// there would change the statement.
bool isWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

// Accepts an optional sign, at least one digit and an optional fraction with digits on both sides
// of the point: -1.5 passes, while .5 and 1. do not. There is no exponent form, though 1e3 still
// counts as a bare word in isWord.
bool isNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac;
    if (frac == 0) return false;
  }
  return i == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: %XX and '+' for a blank.
bool unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Both hex digits must lie inside the input: in "%4" the index i + 2 is 2, equal to the
      // size, so the value is refused before anything is read past its end.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For %41 this gives 4 * 16 + 1 = 65, the letter A. A plus sign meant literally has to be
      // written %2B.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Leaves *out alone on failure. Mixed spellings such as tRUE are refused.
Error parseBool(std::string_view name, std::string_view v, bool* out) {
  if (v == "1" || v == "true" || v == "True" || v == "TRUE") {
    *out = true;
    return {};
  }
  if (v == "0" || v == "false" || v == "False" || v == "FALSE") {
    *out = false;
    return {};
  }
  return Error(absl::StrFormat("invalid DSN: %s must be true or false, got %s", name, Quote(v)));
}

Error parseDuration(std::string_view name, std::string_view v, absl::Duration* out) {
  absl::Duration d;
  // Zero passes and means the same as leaving the option out; only negative or unreadable
  // durations are errors.
  if (!ReadDuration(v, &d).ok() || d < absl::ZeroDuration()) {
    return Error(absl::StrFormat("invalid DSN: %s must be a duration such as 5s or 500ms, got %s",
                                 name, Quote(v)));
  }
  *out = d;
  return {};
}

// Overwrites only what the address spells out, so a missing host or port keeps the default from
// DsnConfig: ":3307" changes the port alone and "[::1]" the host alone.
Error parseAddress(std::string_view net, std::string_view addr, DsnConfig* cfg) {
  if (net == "unix") {
    cfg->net = DsnConfig::Net::kUnix;
    cfg->socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    return {};
  }
  if (net != "tcp") return Error(StrCat("invalid DSN: unknown network ", Quote(net)));
  cfg->net = DsnConfig::Net::kTcp;
  if (addr.empty()) return {};  // 127.0.0.1:3306
  std::string_view host = addr, port;
  if (addr.front() == '[') {  // [::1]:3306
    size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return Error(StrCat("invalid DSN: missing ']' in address ", Quote(addr)));
    }
    // The brackets are dropped from the stored host: "[::1]:3306" gives ::1, and the rest,
    // ":3306", gives the port.
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Error(StrCat("invalid DSN: invalid port in address ", Quote(addr)));
      }
      port = rest.substr(1);
      if (port.empty()) return Error(StrCat("invalid DSN: invalid port in address ", Quote(addr)));
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (port.empty()) return Error(StrCat("invalid DSN: invalid port in address ", Quote(addr)));
  }
  if (!host.empty()) cfg->host = std::string(host);
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "33x6". A number too large for unsigned shows up in ec, and one such as 70000 in the range
    // check.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
      return Error(StrCat("invalid DSN: invalid port in address ", Quote(addr)));
    }
    cfg->port = p;
  }
  return {};
}

// Options of other clients' connection strings that only shape their own client side; they are
// accepted and have no effect here rather than failing every connection as unknown variables.
bool isClientOnlyOption(std::string_view name) {
  for (std::string_view n : {"allowNativePasswords", "checkConnLiveness", "interpolateParams",
                             "multiStatements", "clientFoundRows", "columnsWithAlias"}) {
    if (name == n) return true;
  }
  return false;
}

// Each piece between commas must be a word, so "utf8mb4,utf8" passes while a trailing or doubled
// comma leaves an empty piece and fails.
bool isCharsetList(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view one =
        s.substr(start, comma == std::string_view::npos ? s.npos : comma - start);
    if (!isWord(one)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Handles one name=value pair. Only the value is unescaped; the name is compared as written and
// case counts. A repeated option overwrites the earlier one, except that session variables are
// appended and so keep every occurrence.
Error parseOption(std::string_view name, std::string_view raw, DsnConfig* cfg) {
  std::string value;
  if (!unescape(raw, &value)) {
    return Error(StrCat("invalid DSN: invalid escape in the value of option ", Quote(name)));
  }
  if (name == "loc") {
    if (value == "UTC" || value.empty()) {
      cfg->loc = absl::UTCTimeZone();
    } else if (value == "Local") {
      cfg->loc = LocalZone();
    } else if (!absl::LoadTimeZone(value, &cfg->loc)) {
      return Error(StrCat("invalid DSN: unknown time zone ", Quote(value), " in option loc"));
    }
    cfg->locName = value.empty() ? "UTC" : value;
    return {};
  }
  if (name == "parseTime") return parseBool(name, value, &cfg->parseTime);
  if (name == "timeout") return parseDuration(name, value, &cfg->timeout);
  if (name == "readTimeout") return parseDuration(name, value, &cfg->readTimeout);
  if (name == "writeTimeout") return parseDuration(name, value, &cfg->writeTimeout);
  if (name == "collation") {
    if (!isWord(value)) {
      return Error(StrCat("invalid DSN: invalid collation ", Quote(value)));
    }
    cfg->collation = value;
    // Records that the collation was asked for, since its default text alone cannot show that;
    // SetNamesSql depends on the difference.
    cfg->collationSet = true;
    return {};
  }
  if (name == "charset") {
    if (!isCharsetList(value)) return Error(StrCat("invalid DSN: invalid charset ", Quote(value)));
    cfg->charset = value.substr(0, value.find(','));  // the first of a list is the one we use
    return {};
  }
  if (name == "maxAllowedPacket") {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be digits: "16M" stops at the M and is refused, as is an empty value or
    // one beyond 64 bits.
    if (ec != std::errc() || end != value.data() + value.size()) {
      return Error(
          StrCat("invalid DSN: maxAllowedPacket must be a number of bytes, got ", Quote(value)));
    }
    cfg->maxAllowedPacket = n;
    return {};
  }
  if (name == "tls") {
    if (value == "skip-verify") {
      cfg->tls = DsnConfig::Tls::kSkipVerify;
    } else if (value == "preferred") {
      cfg->tls = DsnConfig::Tls::kPreferred;
    } else if (bool on = false; parseBool(name, value, &on).ok()) {
      cfg->tls = on ? DsnConfig::Tls::kVerify : DsnConfig::Tls::kOff;
    } else {
      return Error(StrCat("invalid DSN: tls must be true, false, skip-verify or preferred, got ",
                          Quote(value)));
    }
    return {};
  }
  for (auto [option, field] : tlsFiles(*cfg)) {
    if (name != option) continue;
    if (value.empty()) return Error(StrCat("invalid DSN: ", option, " names no file"));
    *field = value;
    return {};
  }
  // Must come before the session variable fallback, or these names would be sent to the server. A
  // bad escape in their value has already been reported above.
  if (isClientOnlyOption(name)) return {};
  if (!isWord(name)) {
    return Error(StrCat("invalid DSN: option ", Quote(name), " is not a variable name"));
  }
  cfg->sessionVariables.emplace_back(std::string(name), std::move(value));
  return {};
}

}  // namespace

ParsedDsn ParseDsn(std::string_view dsn) {
  // On failure config keeps its defaults, because the other overload writes to it only on success.
  ParsedDsn parsed;
  parsed.error = ParseDsn(dsn, &parsed.config);
  return parsed;
}

Error ParseDsn(std::string_view dsn, DsnConfig* out) {
  DsnConfig cfg;
  // The options begin at the first '?' after the address; a password may hold any character,
  // so the address's closing parenthesis (or the user part's '@') is where the search starts.
  size_t searchFrom = 0;
  if (size_t close = dsn.rfind(')'); close != std::string_view::npos) {
    searchFrom = close;
  } else if (size_t at = dsn.rfind('@'); at != std::string_view::npos) {
    searchFrom = at;
  }
  std::string_view main = dsn, options;
  // In "app:a?b@tcp(db)/orders?parseTime=true" the search starts at the closing parenthesis, so
  // the question mark in the password is passed over.
  if (size_t q = dsn.find('?', searchFrom); q != std::string_view::npos) {
    main = dsn.substr(0, q);
    options = dsn.substr(q + 1);
  }
  // The last slash is the right one because a socket path has slashes of its own, as in
  // unix(/tmp/a.sock)/orders. The options are already cut off, so loc=Europe/Berlin cannot
  // interfere.
  size_t slash = main.rfind('/');
  if (slash == std::string_view::npos) {
    return Error("invalid DSN: missing the slash before the database name");
  }
  cfg.dbName = std::string(main.substr(slash + 1));
  std::string_view head = main.substr(0, slash);
  std::string_view netAddr = head;
  // Splitting at the last @ and then at the first colon lets a password contain both characters; a
  // user name cannot contain a colon. These parts are taken literally, without unescaping.
  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = head.substr(0, at);
    netAddr = head.substr(at + 1);
    size_t colon = userInfo.find(':');
    cfg.user = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(userInfo.substr(colon + 1));
  }
  std::string_view net = netAddr, addr;
  if (size_t open = netAddr.find('('); open != std::string_view::npos) {
    if (netAddr.back() != ')') {
      return Error("invalid DSN: network address not terminated (missing closing parenthesis)");
    }
    net = netAddr.substr(0, open);
    // Drops both parentheses: "tcp(db:3307)" has 12 characters and open is 3, so 12 - 3 - 2 = 7
    // characters remain, "db:3307".
    addr = netAddr.substr(open + 1, netAddr.size() - open - 2);
  } else if (netAddr.find(')') != std::string_view::npos) {
    return Error("invalid DSN: network address has a closing parenthesis but no opening one");
  }
  if (net.empty()) net = "tcp";
  if (Error err = parseAddress(net, addr, &cfg); !err.ok()) return err;

  size_t start = 0;
  // Pairs are split before their values are unescaped, so %26 puts an ampersand into a value
  // without ending it. Empty pairs, as in "a=1&&b=2" or after a trailing ampersand, are skipped.
  while (start <= options.size() && !options.empty()) {
    size_t amp = options.find('&', start);
    std::string_view pair =
        options.substr(start, amp == std::string_view::npos ? options.npos : amp - start);
    if (!pair.empty()) {
      // The first equals sign splits the pair, so a value may contain more of them, and "name="
      // gives an empty value.
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        return Error(StrCat("invalid DSN: option ", Quote(pair), " has no value (name=value)"));
      }
      if (eq == 0) return Error("invalid DSN: an option has no name (name=value)");
      if (Error err = parseOption(pair.substr(0, eq), pair.substr(eq + 1), &cfg); !err.ok()) {
        return err;
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // A file named for a connection that never encrypts would be ignored without a word.
  if (cfg.tls == DsnConfig::Tls::kOff) {
    // This has to wait until all options are read, since tlsCa may stand before tls in the string.
    for (auto [option, field] : tlsFiles(cfg)) {
      if (!field->empty()) {
        return Error(StrCat("invalid DSN: ", option, " needs tls=true, skip-verify or preferred"));
      }
    }
  }
  if (!cfg.tlsKey.empty() && cfg.tlsCert.empty()) {
    return Error("invalid DSN: tlsKey needs tlsCert, the certificate it belongs to");
  }
  *out = std::move(cfg);
  return {};
}

// Bare numbers matter because the server refuses a quoted string for a numeric variable. Writing
// '5' with its quotes forces a string: it is no number or word, loses its quotes and gets them
// back around the escaped text. An empty value also ends up as a literal.
Error SessionValueSql(std::string_view value, LiteralEscaper escape, std::string* sql) {
  if (isNumber(value) || isWord(value)) {
    *sql = std::string(value);
    return {};
  }
  // The size check keeps a lone quote, which is both front and back, from being taken for a quoted
  // pair.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    value = value.substr(1, value.size() - 2);
  }
  // Quoting by hand cannot know the connection's character set: in gbk, big5 or sjis the byte
  // 0x5c (a backslash) can end a character, so a doubled backslash could turn into a character
  // and an escaped quote, and the literal would end where the value says.
  std::string escaped;
  if (Error err = escape(value, &escaped); !err.ok()) return err;
  *sql = StrCat("'", escaped, "'");
  return {};
}

namespace {

// Splits at commas, trims blanks and drops empty words, keeping order and duplicates. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> modeWords(std::string_view mode) {
  if (mode.size() >= 2 && mode.front() == '\'' && mode.back() == '\'') {
    mode = mode.substr(1, mode.size() - 2);
  }
  std::vector<std::string_view> words;
  while (!mode.empty()) {
    const size_t comma = mode.find(',');
    std::string_view word = mode.substr(0, comma);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (!word.empty()) words.push_back(word);
    if (comma == std::string_view::npos) break;
    mode.remove_prefix(comma + 1);
  }
  return words;
}

// Mode names are ASCII words, compared without regard to case as the server does.
bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Adding 32 maps ASCII capitals to small letters (A is 65, a is 97) without depending on the
    // process locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool hasWord(const std::vector<std::string_view>& words, std::string_view want) {
  for (std::string_view w : words) {
    if (sameWord(w, want)) return true;
  }
  return false;
}

}  // namespace

bool IsStrictSqlMode(std::string_view mode) {
  const std::vector<std::string_view> words = modeWords(mode);
  return hasWord(words, "STRICT_TRANS_TABLES") || hasWord(words, "STRICT_ALL_TABLES") ||
         hasWord(words, "TRADITIONAL");
}

std::string StrictSessionSqlMode(std::string_view mode) {
  const std::vector<std::string_view> words = modeWords(mode);
  // TRADITIONAL brings NO_ZERO_DATE back whenever it is set, so it goes too, and what else it
  // stands for stays word by word (the server lists those beside it anyway).
  const bool traditional = hasWord(words, "TRADITIONAL");
  // Returning the text untouched, blanks included, lets a caller compare it with the input to see
  // whether anything has to be set. The rebuilt form below meets this condition too, so a second
  // pass changes nothing.
  if (!traditional && !hasWord(words, "NO_ZERO_DATE") && hasWord(words, "STRICT_TRANS_TABLES") &&
      hasWord(words, "STRICT_ALL_TABLES")) {
    return std::string(mode);
  }
  std::vector<std::string_view> kept;
  for (std::string_view w : words) {
    if (!sameWord(w, "NO_ZERO_DATE") && !sameWord(w, "TRADITIONAL")) kept.push_back(w);
  }
  std::vector<std::string_view> wanted = {"STRICT_TRANS_TABLES", "STRICT_ALL_TABLES"};
  if (traditional) {
    for (std::string_view w :
         {"NO_ZERO_IN_DATE", "ERROR_FOR_DIVISION_BY_ZERO", "NO_AUTO_CREATE_USER"}) {
      wanted.push_back(w);
    }
  }
  // Missing words go to the end, and only if absent:
  // "NO_ZERO_DATE,ANSI_QUOTES,STRICT_TRANS_TABLES" becomes
  // "ANSI_QUOTES,STRICT_TRANS_TABLES,STRICT_ALL_TABLES".
  for (std::string_view w : wanted) {
    if (!hasWord(kept, w)) kept.push_back(w);
  }
  std::string out;
  for (std::string_view w : kept) StrAppend(&out, out.empty() ? "" : ",", w);
  return out;
}

std::string HandshakeCharset(const DsnConfig& cfg) {
  if (!cfg.charset.empty()) return cfg.charset;
  // A collation name starts with its character set, so utf8mb4_general_ci gives utf8mb4. One
  // without an underscore, such as binary, is used whole.
  return cfg.collation.substr(0, cfg.collation.find('_'));
}

std::string SetNamesSql(const DsnConfig& cfg) {
  // A charset given alone must not be paired with the default collation: the server rejects latin1
  // with utf8mb4_general_ci. Without COLLATE it picks the charset's own default.
  if (!cfg.charset.empty() && !cfg.collationSet) return StrCat("SET NAMES ", cfg.charset);
  return StrCat("SET NAMES ", HandshakeCharset(cfg), " COLLATE ", cfg.collation);
}

}  // namespace orderloader::database
