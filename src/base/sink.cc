/*
 * Routes each entry to the swapped-in function or the real writer while holding mu_, so Swap waits
 * for an entry in progress; the mutex is not recursive, so a callback must not use the same sink.
 */
#include "base/sink.h"

#include <string>
#include <utility>

namespace orderloader {

TextSink::Fn TextSink::Swap(Fn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  std::swap(fn_, fn);
  return fn;
}

void TextSink::Write(std::string_view text,
                     absl::FunctionRef<void(std::string_view text)> writeReal) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fn_) {
    fn_(text);
  } else {
    writeReal(text);
  }
}

void TextSink::WritePieces(Producer produce, absl::FunctionRef<void(Producer produce)> streamReal) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fn_) {
    streamReal(produce);
    return;
  }
  std::string text;
  produce([&](std::string_view piece) { text.append(piece); });
  fn_(text);
}

}  // namespace orderloader
