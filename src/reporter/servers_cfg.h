// Server settings from config.ini: the MQTT broker and the photo FTP server.
#pragma once

#include <string>

#include "runtime/error.h"

namespace reporter {

/// TLS of one server link. Off means plain TCP, exactly as without the keys.
/// The server's certificate and host name are always verified when it is on.
struct TlsSettings {
  bool Enabled = false;
  std::string CAFile;    // trusted CA certificates (PEM); empty: the system's store
  std::string CertFile;  // the station's own certificate (PEM), when the server asks for one
  std::string KeyFile;   // its private key (PEM); empty: inside CertFile
  /// Set when TLS files are given for a plain link: the link then never
  /// connects, rather than sending its password in the clear.
  std::string Refusal;
};

struct ServerEndpoint {
  std::string Address;
  std::string Username;
  std::string Password;
  TlsSettings Tls{};
};

/// Read once at start; read-only afterwards.
extern ServerEndpoint MQTTBroker;
extern ServerEndpoint Img2FtpSvr;

/// Loads both sections of `path` into MQTTBroker and Img2FtpSvr. TLS is on for
/// the broker when its address has the scheme ssl:// or mqtts://, and for the
/// FTP server when [Img2Ftp] says "TLS = true". File names that are not
/// absolute are taken relative to the directory of `path`. TLS files for a
/// plain link (a tcp:// broker, [Img2Ftp] without TLS) set its Refusal.
rt::Status loadCfgServers(const std::string& path);

/// The broker URL the client connects to: "tcp://" when no scheme is given, and
/// 127.0.0.1 for an address that starts with a colon.
std::string BrokerURL(const std::string& address);

/// `address` without the user information a URL may carry ("user:pass@"), for
/// showing it.
std::string AddressWithoutUserInfo(const std::string& address);

/// True for the broker URL schemes that mean TLS (ssl, mqtts, and wss).
bool IsTlsBrokerURL(const std::string& url);

}  // namespace reporter
