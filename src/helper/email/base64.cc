/*
 * Converts between bytes and Base64 text by regrouping 24 bits at a time, as three bytes or four
 * 6-bit characters. Encoding reads kAlphabet directly, and decoding uses the reverse table built
 * from it at compile time, so the two cannot drift apart. Base64Lines only cuts up what
 * Base64Encode returns.
 */
#include "helper/email/base64.h"

#include <array>

#include "base/strings.h"

namespace orderloader::email {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet. That includes "=", so the decoder must test for padding
// before it looks a character up.
constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> table{};
  for (int& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kDecode = decodeTable();

Error illegalAt(size_t pos) { return Error(StrCat("illegal base64 data at input byte ", pos)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over and the missing bits count as zero. The single byte "A" (65)
  // gives the indexes 16 and 16, so "QQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// lineLength must be above zero: it is a divisor and the loop's step. Eight characters at length 5
// become 5, CR LF, 3.
std::string Base64Lines(std::string_view bytes, size_t lineLength) {
  const std::string run = Base64Encode(bytes);
  if (run.size() <= lineLength) return run;
  std::string out;
  out.reserve(run.size() + run.size() / lineLength * 2);
  for (size_t i = 0; i < run.size(); i += lineLength) {
    if (i > 0) out.append("\r\n");
    out.append(run, i, lineLength);
  }
  return out;
}

// On failure *bytes keeps what the earlier quanta gave, so use it only after success. Empty text
// decodes to nothing without an error.
Error Base64Decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  bytes->reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    int values[4] = {0, 0, 0, 0};
    int have = 0;  // characters of this quantum before any padding
    for (int k = 0; k < 4; ++k) {
      const size_t pos = q + k;
      // Text that stops inside a quantum is reported at its length: "QUJ" fails at byte 3.
      if (pos >= text.size()) return illegalAt(pos == q ? pos : text.size());
      const char c = text[pos];
      if (c == '=') {
        // Padding may only close the last quantum and needs at least two characters before it.
        if (k < 2) return illegalAt(pos);
        if (k == 2 && (pos + 1 >= text.size() || text[pos + 1] != '=')) return illegalAt(pos);
        // Nothing may follow the padded quantum: "QQ==QQ==" fails at byte 4.
        if (q + 4 != text.size()) return illegalAt(q + 4);
        break;
      }
      const int v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return illegalAt(pos);
      values[k] = v;
      ++have;
    }
    // Two characters carry one whole byte, three carry two and four carry three. "QQ==" gives 16
    // << 2 | 16 >> 4 = 65, and `have` stays 2, so no further byte is written.
    bytes->push_back(static_cast<char>(values[0] << 2 | values[1] >> 4));
    if (have >= 3) bytes->push_back(static_cast<char>((values[1] & 15) << 4 | values[2] >> 2));
    if (have == 4) bytes->push_back(static_cast<char>((values[2] & 3) << 6 | values[3]));
  }
  return {};
}

}  // namespace orderloader::email
