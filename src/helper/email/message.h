#pragma once
// One mail of the rejection-log mailer: recipients, subject, HTML body and whole files as
// attachments, and its MIME multipart form. Pure values; only AttachFile touches a FileSystem.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"

namespace orderloader::email {

struct Message {
  std::vector<std::string> To;   // envelope recipients and the To header
  std::vector<std::string> CC;   // header only: nobody gets an RCPT for these
  std::vector<std::string> BCC;  // header only, and so visible to every recipient
  std::string Subject;           // written unencoded
  std::string Body;              // HTML, written unencoded
  // Base name of the file to its whole content; one entry per name.
  std::map<std::string, std::string> Attachments;

  // Reads the whole file and stores it under the part of path after the last "/", replacing an
  // entry of that name. On a read failure returns the file system's error and changes nothing.
  Error AttachFile(FileSystem& fs, std::string_view path);

  // The complete message: LF-ended header lines, then the multipart body with CR LF around every
  // boundary, attachments in name order, Base64 in lines of kBase64LineLength. No line break
  // after the last piece.
  std::string ToBytes(std::string_view boundary) const;
};

// Base64 lines of attachments are folded at this length, as MIME asks of encoded parts.
inline constexpr size_t kBase64LineLength = 76;

// Fills n bytes from a cryptographically secure source, or fails with that source's error.
using RandomSource = std::function<Error(unsigned char* out, size_t n)>;

// The operating system's secure random source, through OpenSSL.
Error OsRandom(unsigned char* out, size_t n);

// A fresh boundary: 30 random bytes as 60 lower-case hex digits. Without randomness there is no
// boundary, and so no mail: a guessable boundary could be forged from inside an attachment.
Error NewBoundary(std::string* boundary, const RandomSource& random = OsRandom);

}  // namespace orderloader::email
