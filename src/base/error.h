#pragma once
// What every package returns instead of throwing: empty on success, otherwise the failing
// facility's own text. Sentinels are told apart by address, never by text.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orderloader {

struct Sentinel {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text) : Error(std::move(text), nullptr) {}
  Error(const Sentinel& s) : Error(std::string(s.text), &s) {}  // NOLINT: implicit on purpose
  // A failure of a kind that callers tell apart (Is), with the facility's own text: a server
  // that did not answer, say, whose error names the address and the reason.
  Error(const Sentinel& kind, std::string text) : Error(std::move(text), &kind) {}

  bool ok() const { return state_ == nullptr; }
  std::string_view message() const { return ok() ? "" : std::string_view(state_->text); }
  bool Is(const Sentinel& s) const { return !ok() && state_->sentinel == &s; }

 private:
  struct State {
    std::string text;
    const Sentinel* sentinel;
  };
  Error(std::string t, const Sentinel* s)
      : state_(std::make_shared<const State>(State{std::move(t), s})) {}
  std::shared_ptr<const State> state_;  // null on success, so success costs nothing
};

// Drops an error on purpose; the call site says why.
inline void IgnoreError(const Error&) {}

}  // namespace orderloader
