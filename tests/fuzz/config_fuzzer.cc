// app.yml is edited by hand. Whatever it holds, decoding must fill the record or be refused with
// a text, never crash or throw, for the full record of orderloader and for a table like the
// smaller one of orderloader-basic (which takes a null document as an empty record).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/config/config.h"

namespace {

using orderloader::Error;
using orderloader::config::Config;
using orderloader::config::ConfigSchema;
using orderloader::config::ConfigText;
using orderloader::config::Decode;
using orderloader::config::FromText;
using orderloader::config::Schema;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "config_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view yaml(reinterpret_cast<const char*>(data), size);

  ConfigText cfg;
  Error full = Decode(yaml, ConfigSchema(&cfg));
  if (!full.ok() && full.message().empty()) fail("refused without a text");

  // Decoding is a function of the text: a second pass gives the same outcome.
  ConfigText again;
  Error second = Decode(yaml, ConfigSchema(&again));
  if (full.message() != second.message() || cfg.Database.Dsn != again.Database.Dsn ||
      cfg.EmailAddress.To != again.EmailAddress.To) {
    fail("two decodings of one text differ");
  }
  // Whatever the texts are, typing them refuses with a text or gives the settings.
  Config typed;
  if (full.ok()) {
    Error err = FromText(cfg, &typed);
    if (!err.ok() && err.message().empty()) fail("settings refused without a text");
  }

  std::string dsn, cron, path;
  std::vector<std::string> to;
  Schema basic;
  basic.texts = {
      {"database", "Dsn", &dsn}, {"scheduler", "cronExpr", &cron}, {"fileparams", "path", &path}};
  basic.lists = {{"emailAddress", "to", &to}};
  basic.nullRootIsEmpty = true;
  Error small = Decode(yaml, basic);
  if (!small.ok() && small.message().empty()) fail("refused without a text");
  return 0;
}
