// The connection string is written by hand into app.yml and holds the database password. Any
// text must parse or be refused with a text that never shows the password; every session
// variable of a parsed string must come out as SQL that cannot end its literal early, given an
// escaper that is right for its connection (here one for a single-byte character set).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "database/dsn.h"

namespace {

using orderloader::Error;
using orderloader::database::DsnConfig;
using orderloader::database::HandshakeCharset;
using orderloader::database::ParseDsn;
using orderloader::database::SessionValueSql;
using orderloader::database::SetNamesSql;

constexpr std::string_view kSecret = "Pw7xSecretQ";

[[noreturn]] void fail(const char* what, std::string_view dsn) {
  std::fprintf(stderr, "dsn_fuzzer: %s: %.*s\n", what, static_cast<int>(dsn.size()), dsn.data());
  std::abort();
}

// What the client library writes for a single-byte character set in the default sql_mode: a
// quote or backslash doubled (the library writes \' for a quote; either ends no literal).
Error singleByteEscape(std::string_view text, std::string* escaped) {
  escaped->clear();
  for (char c : text) {
    if (c == '\'' || c == '\\') escaped->push_back(c);
    escaped->push_back(c);
  }
  return {};
}

std::string sessionSql(std::string_view value) {
  std::string sql;
  if (!SessionValueSql(value, singleByteEscape, &sql).ok()) return {};
  return sql;
}

// A bare number or word, or one quoted literal in which every quote and backslash is doubled.
bool safeLiteral(std::string_view sql) {
  if (sql.empty()) return false;
  if (sql.front() != '\'') {
    for (char c : sql) {
      if (c == '\'' || c == '\\' || c == ';' || c == ' ') return false;
    }
    return true;
  }
  if (sql.size() < 2 || sql.back() != '\'') return false;
  std::string_view inner = sql.substr(1, sql.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\'' || inner[i] == '\\') {
      if (i + 1 >= inner.size() || inner[i + 1] != inner[i]) return false;
      ++i;
    }
  }
  return true;
}

void check(std::string_view dsn) {
  DsnConfig cfg;
  Error err = ParseDsn(dsn, &cfg);
  if (!err.ok()) {
    if (err.message().empty()) fail("refused without a text", dsn);
    return;
  }
  for (const auto& [name, value] : cfg.sessionVariables) {
    if (!safeLiteral(sessionSql(value))) fail("a session value that breaks out", dsn);
  }
  if (SetNamesSql(cfg).empty() || SetNamesSql(cfg).find(';') != std::string::npos) {
    fail("a SET NAMES statement that is empty or holds a second statement", dsn);
  }
  (void)HandshakeCharset(cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);

  // The same text behind a user part with a known password: no refusal may show it.
  if (text.find(kSecret) != std::string_view::npos) return 0;
  std::string withPassword = "loader:";
  withPassword.append(kSecret).append("@").append(text);
  DsnConfig cfg;
  Error err = ParseDsn(withPassword, &cfg);
  if (!err.ok() && err.message().find(kSecret) != std::string_view::npos) {
    fail("a refusal that shows the password", withPassword);
  }
  if (err.ok()) check(withPassword);

  // Session values taken on their own, with every byte a value can hold.
  if (!safeLiteral(sessionSql(text)) && !text.empty())
    fail("a session value that breaks out", text);
  return 0;
}
