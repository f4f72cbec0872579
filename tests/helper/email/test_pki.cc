/*
 * Builds throw-away certificates by running the openssl command-line tool, and hands every caller
 * in the process the same set. The first call to MakeTestPki writes an openssl configuration into
 * a temporary directory, creates two self-signed authorities, then has them sign three server
 * certificates. Order matters there, because signing reads the authority's .pem and .key files
 * from that directory. Each command reports failure as an Error, and the first failure ends the
 * generation.
 */
#include "helper/email/test_pki.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/strings.h"
#include "support/temp_dir.h"

namespace orderloader::testsupport {
namespace {

// Our own configuration, so the result does not depend on the host's openssl.cnf.
constexpr std::string_view kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = orderloader test
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
[other_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
subjectAltName = DNS:mail.example.com
)";

// Single quotes make the shell take a path or subject as one literal word, so s must not contain a
// single quote itself.
std::string quoted(const std::string& s) { return StrCat("'", s, "'"); }

// Output is appended to one log shared by all commands in dir, so the error text of a failing
// command also holds what earlier ones printed.
Error run(const std::string& dir, const std::string& args) {
  const std::string log = dir + "/openssl.log";
  const std::string command = StrCat("openssl ", args, " >>", quoted(log), " 2>&1");
  if (std::system(command.c_str()) == 0) return {};
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return Error(StrCat("openssl ", args, " failed: ", text.str()));
}

Error makeCa(const std::string& dir, const std::string& name) {
  const std::string base = dir + "/" + name;
  return run(dir, StrCat("req -x509 -new -config ", quoted(dir + "/pki.cnf"),
                         " -extensions ca_ext -subj ", quoted("/CN=" + name),
                         " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2",
                         " -keyout ", quoted(base + ".key"), " -out ", quoted(base + ".pem")));
}

// Works in two steps: a new key with a signing request, then a certificate signed by ca. The
// request names no extensions; ext picks the section of pki.cnf that sets the subjectAltName when
// signing, so "server_ext" yields a certificate for localhost whatever name says.
Error makeLeaf(const std::string& dir, const std::string& name, const std::string& ca,
               const std::string& ext, int serial) {
  const std::string base = dir + "/" + name;
  const std::string caBase = dir + "/" + ca;
  if (Error err =
          run(dir, StrCat("req -new -config ", quoted(dir + "/pki.cnf"), " -subj ",
                          quoted("/CN=" + name),
                          " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes", " -keyout ",
                          quoted(base + ".key"), " -out ", quoted(base + ".csr")));
      !err.ok()) {
    return err;
  }
  return run(dir, StrCat("x509 -req -in ", quoted(base + ".csr"), " -CA ", quoted(caBase + ".pem"),
                         " -CAkey ", quoted(caBase + ".key"), " -set_serial ", serial,
                         " -days 2 -extfile ", quoted(dir + "/pki.cnf"), " -extensions ", ext,
                         " -out ", quoted(base + ".pem")));
}

Error generate(TestPki* pki) {
  // One directory for the process, removed when it ends.
  static TempDir dir("ol-pki");
  if (dir.path().empty()) return Error("no scratch directory for the test PKI");
  // Set before any openssl call, so that MakeTestPki can remove the directory even when a later
  // step fails.
  pki->dir = dir.path();
  std::ofstream(pki->dir + "/pki.cnf") << kConfig;
  if (Error err = makeCa(pki->dir, "ca"); !err.ok()) return err;
  if (Error err = makeCa(pki->dir, "stranger-ca"); !err.ok()) return err;
  if (Error err = makeLeaf(pki->dir, "localhost", "ca", "server_ext", 2); !err.ok()) return err;
  if (Error err = makeLeaf(pki->dir, "mail.example.com", "ca", "other_ext", 3); !err.ok()) {
    return err;
  }
  if (Error err = makeLeaf(pki->dir, "stranger", "stranger-ca", "server_ext", 4); !err.ok()) {
    return err;
  }
  // Reached only when all five steps succeeded; after a failure these paths stay empty.
  pki->caCert = pki->dir + "/ca.pem";
  pki->serverCert = pki->dir + "/localhost.pem";
  pki->serverKey = pki->dir + "/localhost.key";
  pki->otherNameCert = pki->dir + "/mail.example.com.pem";
  pki->otherNameKey = pki->dir + "/mail.example.com.key";
  pki->strangerCert = pki->dir + "/stranger.pem";
  pki->strangerKey = pki->dir + "/stranger.key";
  return {};
}

}  // namespace

Error MakeTestPki(const TestPki** pki) {
  // A failed generation is not retried: later calls return the stored error, with *pki still
  // pointing at made.
  static std::once_flag once;
  static TestPki made;
  static Error result;
  std::call_once(once, [] {
    result = generate(&made);
    if (!made.dir.empty()) {
      // Registered after made was constructed, so it runs before made is destroyed and can still
      // read made.dir. The error_code overload keeps a failed removal from throwing during exit.
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made.dir, ignored);
      });
    }
  });
  *pki = &made;
  return result;
}

}  // namespace orderloader::testsupport
