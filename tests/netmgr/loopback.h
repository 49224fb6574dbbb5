// Small servers on 127.0.0.1 that stand in for the probe and NTP endpoints.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace netmgr_test {

/// A port on 127.0.0.1 that was free a moment ago (nothing listens on it).
uint16_t UnusedPort(int type);

/// A TCP listener that completes handshakes and never answers.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  uint16_t port() const { return port_; }
  /// Whether a client has connected (its connection waits, never accepted).
  bool connected() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

/// Answers every HTTP request with a redirect to a closed port, so a probe that
/// followed it would fail.
class HttpRedirectServer {
 public:
  HttpRedirectServer();
  ~HttpRedirectServer();
  uint16_t port() const { return port_; }
  /// The first line of the last request ("HEAD / HTTP/1.1").
  std::string lastRequestLine();

 private:
  void Serve(std::stop_token stop);
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string lastRequestLine_;
  std::jthread thread_;
};

/// An SNTP responder with a chosen stratum, transmit time and delay.
struct NtpAnswer {
  uint8_t stratum = 2;
  std::chrono::system_clock::time_point transmit{};  // epoch: leaves the field zero
  std::chrono::milliseconds delay{0};
  bool silent = false;
  bool strayFirst = false;  // sends a reply that does not match the request first
};

class FakeNtpServer {
 public:
  explicit FakeNtpServer(NtpAnswer answer);
  ~FakeNtpServer();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void Serve(std::stop_token stop);
  NtpAnswer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

/// A real chronyd serving its local clock at stratum 2 on 127.0.0.1, never
/// touching the machine's clock (-x). Started and stopped by the test.
class Chronyd {
 public:
  Chronyd();
  ~Chronyd();
  bool ready() const { return ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  testsupport::TempDir dir_{"netmgr_test"};
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace netmgr_test
