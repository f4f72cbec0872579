#pragma once
// A throw-away certificate authority for the TLS tests, made with the openssl tool in a fresh
// temporary directory: a trusted CA, a server certificate for localhost, 127.0.0.1 and ::1, one
// for another name only, and one from a CA nobody trusts.

#include <string>

#include "base/error.h"

namespace orderloader::testsupport {

struct TestPki {
  std::string dir;
  std::string caCert;                       // give this to the client as SSL_CERT_FILE
  std::string serverCert, serverKey;        // localhost, 127.0.0.1, ::1
  std::string otherNameCert, otherNameKey;  // mail.example.com only
  std::string strangerCert, strangerKey;    // localhost, but signed by an unknown CA
};

// Made once per process; later calls return the same files.
Error MakeTestPki(const TestPki** pki);

}  // namespace orderloader::testsupport
