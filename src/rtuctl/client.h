// rtuctl's side of the control socket: one connection, JSON lines both ways.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/error.h"
#include "runtime/unique_fd.h"

namespace rtuctl {

/// One connection to a station's control socket.
class Connection {
 public:
  /// The code of Open's error when nobody listens at the socket.
  static constexpr int32_t kNotRunning = 1;

  /// Connects; the error says in one line why there is no station to talk to.
  static rt::Result<Connection> Open(const std::string& socketPath);

  /// Sends one request line.
  rt::Status Send(const nlohmann::json& request);
  /// The next answer line, waiting at most `limit`; a station of another
  /// version is an error.
  rt::Result<nlohmann::json> Next(std::chrono::milliseconds limit);

 private:
  rt::UniqueFd fd_;
  std::string buf_;
};

}  // namespace rtuctl
