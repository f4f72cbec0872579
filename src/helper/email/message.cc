/*
 * Turns a Message into one MIME byte string and makes the boundary that separates its parts.
 * AttachFile fills the map that ToBytes later walks, and NewBoundary comes before ToBytes, which
 * takes the finished boundary as an argument. Randomness arrives as a function, so a caller can
 * replace OsRandom.
 */
#include "helper/email/message.h"

#include <openssl/rand.h>

#include <climits>

#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "helper/email/base64.h"
#include "helper/email/openssl_error.h"

namespace orderloader::email {
namespace {

// Two hex digits per byte give 60 characters, within MIME's limit of 70 for a boundary.
constexpr size_t kBoundaryBytes = 30;

// Header values come from outside (the configuration, names of files in the inbox): escaped, so
// a line break in one cannot add a header (a Bcc) or a part of its own.
std::string joined(const std::vector<std::string>& addresses) {
  return EscapeControls(absl::StrJoin(addresses, ","));
}

}  // namespace

Error Message::AttachFile(FileSystem& fs, std::string_view path) {
  const std::string file(path);
  std::string content;
  // Reading into a local first keeps an existing entry intact when the read fails.
  if (Error err = fs.ReadFile(file, &content); !err.ok()) return err;
  Attachments[std::string(BaseName(path))] = std::move(content);
  return {};
}

std::string Message::ToBytes(std::string_view boundary) const {
  // Only an estimate for reserve: 100 bytes of content count as 136 Base64 characters plus 2 for
  // one line break. A low guess costs a reallocation, not correctness.
  size_t size = Subject.size() + Body.size() + 256;
  for (const auto& [name, content] : Attachments) {
    // Base64 grows by a third, plus CR LF after every 76 characters.
    size += name.size() * 2 + (content.size() + 2) / 3 * 4 + content.size() / 57 * 2 + 256;
  }
  std::string out;
  out.reserve(size);

  StrAppend(&out, "Subject: ", EscapeControls(Subject), "\n");
  StrAppend(&out, "To: ", joined(To), "\n");
  if (!CC.empty()) StrAppend(&out, "Cc: ", joined(CC), "\n");
  if (!BCC.empty()) StrAppend(&out, "Bcc: ", joined(BCC), "\n");
  out.append("MIME-Version: 1.0\n");
  StrAppend(&out, "Content-Type: multipart/mixed; boundary=", boundary, "\n");
  // The leading CR LF is the empty line that ends the mail headers; without it the boundary would
  // be read as another header.
  StrAppend(&out, "\r\n--", boundary, "\r\n");
  out.append("Content-Type: text/html; charset=\"utf-8\"\r\n");
  StrAppend(&out, "\r\n", Body);
  for (const auto& [fileName, content] : Attachments) {
    const std::string name = EscapeControls(fileName);
    StrAppend(&out, "\r\n--", boundary, "\r\n");
    out.append("Content-Type: text/plain; charset=\"utf-8\"\r\n");
    out.append("Content-Transfer-Encoding: base64\r\n");
    StrAppend(&out, "Content-Disposition: attachment; filename=", name, "\r\n");
    StrAppend(&out, "Content-ID: <", name, ">\r\n\r\n");
    out.append(Base64Lines(content, kBase64LineLength));
  }
  if (!Attachments.empty()) StrAppend(&out, "\r\n--", boundary, "--");
  return out;
}

Error OsRandom(unsigned char* out, size_t n) {
  // RAND_bytes takes an int, so a larger n would change value in the cast below.
  if (n > static_cast<size_t>(INT_MAX)) return Error("random source: request too large");
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return OpenSslError("random source");
  return {};
}

Error NewBoundary(std::string* boundary, const RandomSource& random) {
  unsigned char bytes[kBoundaryBytes];
  if (Error err = random(bytes, sizeof bytes); !err.ok()) return err;
  static constexpr char kHex[] = "0123456789abcdef";
  boundary->clear();
  for (unsigned char b : bytes) {
    // High half first: 0xa7 becomes "a7".
    boundary->push_back(kHex[b >> 4]);
    boundary->push_back(kHex[b & 15]);
  }
  return {};
}

}  // namespace orderloader::email
