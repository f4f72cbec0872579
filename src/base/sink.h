#pragma once
// A process-wide destination for text that a test can swap for a function of its own. The line
// log (standard error) and the database diagnostics (standard output) are one each. Safe from
// any thread: every write, to the real output or to a test's function, happens under the sink's
// lock, so entries of concurrent tasks never interleave.

#include <functional>
#include <mutex>
#include <string_view>

#include "absl/functional/function_ref.h"

namespace orderloader {

class TextSink {
 public:
  // What a test swaps in: it receives each entry's bare text, without the framing (stamp, line
  // ends) that the real output adds.
  using Fn = std::function<void(std::string_view text)>;
  using Emit = absl::FunctionRef<void(std::string_view piece)>;
  // Makes an entry piece by piece, handing each piece to emit in order.
  using Producer = absl::FunctionRef<void(Emit emit)>;

  TextSink() = default;
  TextSink(const TextSink&) = delete;  // one per output: its users hold on to it
  TextSink& operator=(const TextSink&) = delete;

  // Puts fn in place of the real output (an empty fn restores the real output) and returns the
  // function it replaces, for the caller to put back.
  Fn Swap(Fn fn);

  // A swapped-in function receives text; otherwise writeReal(text) frames and writes it.
  void Write(std::string_view text, absl::FunctionRef<void(std::string_view text)> writeReal);
  // An entry too large to be held whole: without a swapped-in function, streamReal(produce)
  // writes the pieces to the real output as produce makes them; a swapped-in function receives
  // them joined, as one text.
  void WritePieces(Producer produce, absl::FunctionRef<void(Producer produce)> streamReal);

 private:
  std::mutex mu_;
  Fn fn_;  // guarded by mu_; empty: the real output
};

}  // namespace orderloader
