#include "reporter/servers_cfg.h"

#include "baseapp/log.h"
#include "runtime/format.h"
#include "runtime/ini.h"
#include "settings/settings.h"

namespace reporter {

// Assigned without a lock, so loading has to finish before other threads read them.
ServerEndpoint MQTTBroker;
ServerEndpoint Img2FtpSvr;

namespace {

constexpr const char* kTag = "Reporter";

// The keys of one server's section, from the settings list.
struct EndpointKeys {
  const settings::Setting& address;
  const settings::Setting& username;
  const settings::Setting& password;
  const settings::Setting& caFile;
};

rt::Status mapSection(const rt::IniSection& s, const EndpointKeys& k, ServerEndpoint& out) {
  for (auto st :
       {s.GetString(k.address.key, out.Address), s.GetString(k.username.key, out.Username),
        s.GetString(k.password.key, out.Password), s.GetString(k.caFile.key, out.Tls.CAFile)}) {
    if (!st) return st;
  }
  return rt::Ok();
}

// An empty name stays empty, since that means no file is set. With "/etc/st/config.ini", "ca.pem"
// becomes "/etc/st/ca.pem"; a bare "config.ini" leaves "ca.pem" relative to the working directory.
std::string besideConfig(const std::string& configPath, const std::string& file) {
  if (file.empty() || file[0] == '/') return file;
  auto slash = configPath.rfind('/');
  if (slash == std::string::npos) return file;
  return configPath.substr(0, slash + 1) + file;
}

}  // namespace

rt::Status loadCfgServers(const std::string& path) {
  auto ini = rt::Ini::Load(path);
  if (!ini) return rt::Fail(ini.error());
  ServerEndpoint broker, ftp;
  namespace key = settings::key;
  const rt::IniSection* mqttSec = ini->Find(key::MqttBrokerAddress.section);
  if (mqttSec == nullptr)
    return rt::Fail(rt::Errorf("配置文件\"%s\"缺少\"[MQTTSrv]\"节", path));
  if (auto st = mapSection(
          *mqttSec, {key::MqttBrokerAddress, key::MqttUsername, key::MqttPassword, key::MqttCAFile},
          broker);
      !st)
    return st;
  // Only the broker presents a client certificate; FTP servers log in by password.
  for (auto st : {mqttSec->GetString(key::MqttCertFile.key, broker.Tls.CertFile),
                  mqttSec->GetString(key::MqttKeyFile.key, broker.Tls.KeyFile)}) {
    if (!st) return st;
  }
  broker.Tls.Enabled = IsTlsBrokerURL(BrokerURL(broker.Address));
  // TLS files for a plain address: the operator meant TLS, so the password
  // must not go out in the clear. The session loop says so once.
  // check-config applies the same rule.
  broker.Tls.Refusal = settings::BrokerRefusal(broker.Address, broker.Tls.CAFile,
                                               broker.Tls.CertFile, broker.Tls.KeyFile);
  const rt::IniSection* ftpSec = ini->Find(key::FtpServerAddress.section);
  if (ftpSec == nullptr) return rt::Fail(rt::Errorf("配置文件\"%s\"缺少\"[Img2Ftp]\"节", path));
  if (auto st = mapSection(
          *ftpSec, {key::FtpServerAddress, key::FtpUsername, key::FtpPassword, key::FtpCAFile},
          ftp);
      !st)
    return st;
  if (auto st = ftpSec->GetBool(key::FtpTLS.key, ftp.Tls.Enabled); !st) {
    // A mistyped switch must not send the password in the clear.
    ftp.Tls.Enabled = true;
    baseapp::log::Warn("[%s] [Img2Ftp] TLS: %v, taken as true!", kTag, st.error());
  }
  ftp.Tls.Refusal = settings::FtpRefusal(ftp.Tls.Enabled, ftp.Tls.CAFile);
  if (!ftp.Tls.Refusal.empty()) {
    baseapp::log::Error("[%s] %s!!", kTag, ftp.Tls.Refusal);
  }
  for (TlsSettings* t : {&broker.Tls, &ftp.Tls}) {
    t->CAFile = besideConfig(path, t->CAFile);
    t->CertFile = besideConfig(path, t->CertFile);
    t->KeyFile = besideConfig(path, t->KeyFile);
  }
  MQTTBroker = std::move(broker);
  Img2FtpSvr = std::move(ftp);
  return rt::Ok();
}

std::string BrokerURL(const std::string& address) {
  std::string scheme = "tcp://";
  std::string rest = address;
  if (auto p = address.find("://"); p != std::string::npos) {
    scheme = address.substr(0, p + 3);
    rest = address.substr(p + 3);
  }
  if (!rest.empty() && rest[0] == ':') rest = "127.0.0.1" + rest;
  return scheme + rest;
}

std::string AddressWithoutUserInfo(const std::string& address) {
  size_t from = address.find("://");
  from = from == std::string::npos ? 0 : from + 3;
  size_t end = address.find_first_of("/?#", from);
  size_t at = address.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < from) return address;
  return address.substr(0, from) + address.substr(at + 1);
}

bool IsTlsBrokerURL(const std::string& url) {
  return url.starts_with("ssl://") || url.starts_with("mqtts://") || url.starts_with("wss://");
}

}  // namespace reporter
