/*
 * Reads the configured PEM files with OpenSSL and turns the first problem found into an error that
 * names the file. CheckTlsFiles goes through the CA file, then the client certificate, then its
 * key, and ends by matching the last two. It shares OpenSSL's per-thread error queue with
 * TakeOpenSslErrors, so it clears that queue at the start and after errors it expects, which keeps
 * stale entries out of later messages.
 */
#include "reporter/tls_files.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "runtime/format.h"
#include "runtime/sys_error.h"

namespace reporter {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;
using Cert = std::unique_ptr<X509, void (*)(X509*)>;
using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

rt::Result<File> openFile(const std::string& what, const std::string& path) {
  // The "e" flag closes the file on exec, so child processes do not inherit it. A null result
  // never reaches fclose, because unique_ptr skips its deleter for null.
  File f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return rt::Fail(rt::Errorf("%s: %w", what, rt::SysError("open", path, errno)));
  return f;
}

// Without this OpenSSL would ask for the pass phrase of an encrypted key on
// the terminal; the station has no one to answer.
int noPassPhrase(char*, int, int, void*) { return -1; }

std::string reasonOr(const char* fallback) {
  std::string r = TakeOpenSslErrors();
  return r.empty() ? fallback : r;
}

}  // namespace

std::string TakeOpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

rt::Status CheckTlsFiles(const TlsSettings& tls) {
  ERR_clear_error();
  if (!tls.CAFile.empty()) {
    auto f = openFile("CA file", tls.CAFile);
    if (!f) return rt::Fail(f.error());
    int certs = 0;
    while (X509* c = PEM_read_X509(f->get(), nullptr, noPassPhrase, nullptr)) {
      X509_free(c);
      ++certs;
    }
    // A bundle of two certificates leaves certs at 2, and the third read fails for want of another
    // PEM block.
    ERR_clear_error();  // the end of the file reads as an error
    if (certs == 0) return rt::Fail(rt::Errorf("CA file %q: no PEM certificate in it", tls.CAFile));
  }
  if (tls.CertFile.empty()) {
    if (!tls.KeyFile.empty())
      return rt::Fail(
          rt::Errorf("key file %q: no certificate file (CertFile) for it", tls.KeyFile));
    return rt::Ok();
  }
  Cert cert(nullptr, &X509_free);
  {
    auto f = openFile("certificate file", tls.CertFile);
    if (!f) return rt::Fail(f.error());
    cert.reset(PEM_read_X509(f->get(), nullptr, noPassPhrase, nullptr));
    if (!cert) {
      return rt::Fail(rt::Errorf("certificate file %q: no PEM certificate (%s)", tls.CertFile,
                                 reasonOr("unreadable")));
    }
  }
  // One PEM file may hold both certificate and key. It is opened afresh below, so the key is found
  // whichever block comes first.
  const std::string& keyPath = tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile;
  Key key(nullptr, &EVP_PKEY_free);
  {
    auto f = openFile("key file", keyPath);
    if (!f) return rt::Fail(f.error());
    key.reset(PEM_read_PrivateKey(f->get(), nullptr, noPassPhrase, nullptr));
    if (!key) {
      return rt::Fail(rt::Errorf("key file %q: no unencrypted PEM private key (%s)", keyPath,
                                 reasonOr("unreadable")));
    }
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return rt::Fail(rt::Errorf("key file %q: the key does not belong to the certificate in %q",
                               keyPath, tls.CertFile));
  }
  return rt::Ok();
}

}  // namespace reporter
