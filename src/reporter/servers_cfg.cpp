#include "reporter/servers_cfg.h"

#include "runtime/format.h"
#include "runtime/ini.h"

namespace reporter {

ServerEndpoint MQTTBroker;
ServerEndpoint Img2FtpSvr;

namespace {

rt::Status mapSection(const rt::IniSection& s, const char* addressKey, ServerEndpoint& out) {
  for (auto st : {s.GetString(addressKey, out.Address), s.GetString("Username", out.Username),
                  s.GetString("Password", out.Password)}) {
    if (!st) return st;
  }
  return rt::Ok();
}

}  // namespace

rt::Status loadCfgServers(const std::string& path) {
  auto ini = rt::Ini::Load(path);
  if (!ini) return rt::Fail(ini.error());
  const rt::IniSection* mqtt = ini->Find("MQTTSrv");
  if (mqtt == nullptr) return rt::Fail(rt::Errorf("配置文件\"%s\"缺少\"[MQTTSrv]\"节", path));
  if (auto st = mapSection(*mqtt, "BrokerAddress", MQTTBroker); !st) return st;
  const rt::IniSection* ftp = ini->Find("Img2Ftp");
  if (ftp == nullptr) return rt::Fail(rt::Errorf("配置文件\"%s\"缺少\"[Img2Ftp]\"节", path));
  return mapSection(*ftp, "ServerAddress", Img2FtpSvr);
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

}  // namespace reporter
