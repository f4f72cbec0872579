// Order files come from other systems and from people. Every byte sequence must give records or
// one of the reader's faults, never a crash; records keep the header's width, and the fields
// handed out stay valid until the reader goes, however many records follow them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv/reader.h"
#include "base/error.h"

namespace {

using orderloader::Error;
using orderloader::csv::kEOF;
using orderloader::csv::Reader;

using Records = std::vector<std::vector<std::string>>;

struct Outcome {
  Records records;  // the header first
  std::string error;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "csv_fuzzer: %s\n", what);
  std::abort();
}

// Reads to the end or the first fault. With keepViews, every field is copied only once the
// reading has ended, from the views the reader handed out along the way.
Outcome recordByRecord(std::string_view data, bool keepViews) {
  Outcome out;
  Reader reader(data);
  std::vector<std::string_view> fields;
  std::vector<std::vector<std::string_view>> views;
  auto finish = [&] {
    for (const auto& record : views) out.records.emplace_back(record.begin(), record.end());
    return out;
  };
  size_t width = 0;
  for (;;) {
    Error err = reader.ReadRecord(&fields);
    if (err.Is(kEOF)) {
      if (width == 0) out.error = "EOF";
      if (!reader.ReadRecord(&fields).Is(kEOF)) fail("a record after the end");
      return finish();
    }
    if (!err.ok()) {
      out.error = std::string(err.message());
      if (out.error.empty()) fail("a fault without text");
      return finish();
    }
    if (fields.empty()) fail("a record without fields");
    if (width != 0 && fields.size() != width) fail("a record of another width than the header");
    width = fields.size();
    if (keepViews) {
      views.push_back(fields);
    } else {
      out.records.emplace_back(fields.begin(), fields.end());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Outcome copied = recordByRecord(text, /*keepViews=*/false);
  Outcome viewed = recordByRecord(text, /*keepViews=*/true);
  if (copied.error != viewed.error || copied.records != viewed.records) {
    fail("fields changed after later records were read");
  }
  return 0;
}
