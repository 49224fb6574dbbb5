// Server settings from config.ini: the MQTT broker and the photo FTP server.
#pragma once

#include <string>

#include "runtime/error.h"

namespace reporter {

struct ServerEndpoint {
  std::string Address;
  std::string Username;
  std::string Password;
};

/// Read once at start; read-only afterwards.
extern ServerEndpoint MQTTBroker;
extern ServerEndpoint Img2FtpSvr;

/// Loads both sections of `path` into MQTTBroker and Img2FtpSvr.
rt::Status loadCfgServers(const std::string& path);

/// The broker URL the client connects to: "tcp://" when no scheme is given, and
/// 127.0.0.1 for an address that starts with a colon.
std::string BrokerURL(const std::string& address);

}  // namespace reporter
