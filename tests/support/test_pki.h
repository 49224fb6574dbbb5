// Certificates for one test, made with the openssl command in a directory of
// their own: a test CA with server and client certificates, and the cases a
// TLS client must refuse (another CA, another host name, an expired one).
#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

class TestPki {
 public:
  // File names inside Dir(). Every server certificate uses server.key.
  static constexpr const char* kCA = "ca.pem";              // the test CA
  static constexpr const char* kServerCert = "server.pem";  // localhost, 127.0.0.1
  static constexpr const char* kServerKey = "server.key";
  static constexpr const char* kOtherCAServerCert =
      "other-ca-server.pem";                                               // same names, another CA
  static constexpr const char* kOtherHostCert = "other-host.pem";          // only elsewhere.example
  static constexpr const char* kExpiredServerCert = "expired-server.pem";  // valid in January 2020
  static constexpr const char* kClientCert = "client.pem";  // CN station, for client auth
  static constexpr const char* kClientKey = "client.key";
  static constexpr const char* kExpiredClientCert = "expired-client.pem";  // client.key's, expired
  static constexpr const char* kStrayKey = "stray.key";  // belongs to no certificate

  /// Makes every file; Error() says what failed.
  TestPki();
  /// Removes the directory.
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  bool run(const std::string& what, std::initializer_list<std::string> args);
  std::optional<TempDir> tmp_;
  std::string dir_, error_;
};

}  // namespace testsupport
