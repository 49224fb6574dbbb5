// A real mosquitto broker for one test: loopback only, a free port, a password
// file, started and stopped by the test itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/net.h"
#include "support/temp_dir.h"

namespace testsupport {

/// A TLS listener beside the plain one.
struct MosquittoTls {
  std::string caFile, certFile, keyFile;
  bool requireCertificate = false;  // clients must present a certificate of caFile's CA
};

class Mosquitto {
 public:
  static constexpr const char* kUser = "station";
  static constexpr const char* kPassword = "mqttpass";

  /// Starts the broker and waits until it accepts connections.
  explicit Mosquitto(std::optional<MosquittoTls> tls = std::nullopt);
  /// Kills the broker and removes its files.
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int TlsPort() const { return tlsPort_; }
  /// The TLS listener under a host name its certificate may or may not carry.
  std::string TlsUrl(const std::string& host = "localhost") const {
    return "ssl://" + host + ":" + std::to_string(tlsPort_);
  }
  /// The broker's log so far.
  std::string Log() const;
  /// Stops the broker (SIGKILL, so clients see the connection drop).
  void Stop();
  /// Starts it again on the same port.
  bool Restart();

 private:
  bool Launch();
  TempDir tmp_;
  std::string dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  pid_t pid_ = -1;
};


}  // namespace testsupport
