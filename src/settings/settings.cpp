/*
 * Lists the settings and sections the station knows, and says what is wrong with a configured
 * value and what follows from it. Lookups scan one table of pointers to the constants in the
 * header, so a setting left out of it is unknown to Find and All alike. ValueProblem judges a
 * single value by its type, while CrossProblems takes a parsed INI file and judges keys that
 * depend on each other, with BrokerRefusal and FtpRefusal supplying the refusals. Those text
 * answers are empty when nothing is wrong. The tables are constant, so calls may come in any
 * order.
 */
#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "runtime/format.h"
#include "runtime/ini.h"

namespace settings {
namespace {

// The size must match the number of entries: with a larger number the rest would be null pointers,
// which Find dereferences. A new setting needs its line here and the count raised.
constexpr std::array<const Setting*, 24> kAll = {
    &key::LogLevel,
    &key::LogTarget,
    &key::LogMaxFileSize,
    &key::LogMaxReserveDays,
    &key::LogMaxBackupFileCnts,
    &key::LogIsCompress,
    &key::MqttBrokerAddress,
    &key::MqttUsername,
    &key::MqttPassword,
    &key::MqttCAFile,
    &key::MqttCertFile,
    &key::MqttKeyFile,
    &key::FtpServerAddress,
    &key::FtpUsername,
    &key::FtpPassword,
    &key::FtpTLS,
    &key::FtpCAFile,
    &key::UpgradeGraceSeconds,
    &key::McuVersion,
    &key::McuCtrlMode,
    &key::McuLightDuration,
    &key::McuStartHour,
    &key::McuEndHour,
    &key::McuTakePhotoInterval,
};

// Upgrade has an empty last field because its default needs no message.
constexpr std::array<Section, 5> kSections = {{
    {kConfigIni, "Log", false, "the station logs everything to the console"},
    {kConfigIni, "MQTTSrv", true, "the station will not start"},
    {kConfigIni, "Img2Ftp", true, "the station will not start"},
    {kConfigIni, "Upgrade", false, ""},  // a 600 s grace period
    {kMcuParamsIni, "MCUSchedule", true, "the MCU link will not start"},
}};

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char holds for bytes above 0x7F, hence
  // the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The port of "host:port" (after a scheme), or empty when none is written.
// False when a port is written and is not one.
bool PortProblem(std::string_view address, std::string& why) {
  std::string_view rest = address;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  // A log-in may hold a colon of its own, so everything up to the last '@' is dropped before the
  // port is looked for.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  size_t colon;
  if (rest.starts_with('[')) {  // [v6]:port
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // The search starts at the bracket, so the colons inside the address do not count:
    // "[::1]:1883" gives 1883.
    colon = rest.find(':', close);
  } else {
    colon = rest.rfind(':');
  }
  if (colon == std::string_view::npos) return false;
  std::string_view port = rest.substr(colon + 1);
  // all_of is true for an empty range, so the empty check is what makes "host:" a problem.
  bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!digits) {
    why = rt::Format("the port %q is not a number", std::string(port));
    return true;
  }
  // The length is tested first because stoi throws when a number does not fit an int. At five
  // digits the largest possible value is 99999, which converts and then fails the range.
  if (port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
    why = rt::Format("the port %s is outside 1..65535", std::string(port));
    return true;
  }
  return false;
}

}  // namespace

std::span<const Setting* const> All() { return kAll; }

std::span<const Section> Sections() { return kSections; }

// All three names must match exactly, including case. The result points at a constant, so it stays
// valid for the whole run.
const Setting* Find(std::string_view file, std::string_view section, std::string_view name) {
  for (const Setting* s : kAll)
    if (s->file == file && s->section == section && s->key == name) return s;
  return nullptr;
}

// Each case either returns empty text or names the bad value together with its consequence. Text,
// Secret and Version return before anything is formatted, which keeps a password out of the
// messages.
std::string ValueProblem(const Setting& s, std::string_view value) {
  const std::string v(value);
  const std::string fallback(s.fallback);
  switch (s.type) {
    case Type::Text:
    case Type::Secret:
    case Type::Version:
      return {};
    case Type::Int:
      if (rt::ParseIntAuto(v)) return {};
      return rt::Format("%q is not a number; the station uses %s", v, fallback);
    case Type::Positive: {
      auto n = rt::ParseIntAuto(v);
      // The parse is checked before the sign, so "ten" and "0" get different messages although
      // both lead to the fallback.
      if (!n) return rt::Format("%q is not a number; the station uses %s", v, fallback);
      if (*n <= 0) return rt::Format("%d is not above 0; the station uses %s", *n, fallback);
      return {};
    }
    case Type::Bool:
      if (rt::ParseBoolWord(v)) return {};
      return rt::Format("%q is not true or false; the station uses %s", v, fallback);
    case Type::TlsBool:
      // A mistyped switch must not send the password in the clear.
      if (rt::ParseBoolWord(v)) return {};
      return rt::Format("%q is not true or false; the station uses true", v);
    case Type::LogLevel: {
      static constexpr std::string_view kWords[] = {"panic", "fatal", "error", "warn",
                                                    "info",  "debug", "trace"};
      if (std::ranges::find(kWords, Lower(v)) != std::end(kWords)) return {};
      return rt::Format("%q is not a level; the station uses info", v);
    }
    case Type::LogTarget: {
      static constexpr std::string_view kWords[] = {"console", "file", "all"};
      if (std::ranges::find(kWords, Lower(v)) != std::end(kWords)) return {};
      return rt::Format("%q is not console, file or all; the station writes no log at all", v);
    }
    case Type::Byte:
    case Type::Hour:
    case Type::Word16: {
      auto n = rt::ParseIntAuto(v);
      // Numbers that do not fit 32 bits are reported as unusable, with the fallback, rather than
      // as cut to their low bits: 3000000000 ends here.
      if (!n || *n < INT32_MIN || *n > INT32_MAX)
        return rt::Format("%q is not a number; the station uses %s", v, fallback);
      int64_t max = s.type == Type::Word16 ? 65535 : s.type == Type::Hour ? 23 : 255;
      if (*n >= 0 && *n <= max) return {};
      // Shows what remains after the cut: a Byte of 300 is sent as 44, a Byte of -1 as 255 and a
      // Word16 of 70000 as 4464. An Hour of 24 is still sent as 24, since only the low byte is
      // taken and nothing wraps at midnight.
      int64_t sent = s.type == Type::Word16 ? (*n & 0xFFFF) : (*n & 0xFF);
      return rt::Format("%d is outside 0..%d; the MCU gets %d", *n, max, sent);
    }
    case Type::Broker:
    case Type::HostPort: {
      if (v.empty()) return rt::Format("is empty; the station uses %s", fallback);
      std::string why;
      if (PortProblem(v, why)) return why + "; the station cannot connect";
      return {};
    }
  }
  return {};
}

bool IsPlaceholder(std::string_view value) {
  const std::string v = Lower(value);
  for (std::string_view p : {"example.net", "example.com", "example.org", "replace-me"})
    if (v.find(p) != std::string::npos) return true;
  return false;
}

std::string BrokerRefusal(std::string_view address, std::string_view caFile,
                          std::string_view certFile, std::string_view keyFile) {
  std::string_view a = address;
  bool tls = a.starts_with("ssl://") || a.starts_with("mqtts://") || a.starts_with("wss://");
  // One of the three files is enough for a refusal when the address has none of the TLS schemes.
  if (tls || (caFile.empty() && certFile.empty() && keyFile.empty())) return {};
  return rt::Format(
      "[MQTTSrv] CAFile, CertFile and KeyFile need an ssl:// or mqtts:// address, and %q is "
      "plain TCP: no connection is made",
      std::string(address));
}

std::string FtpRefusal(bool tls, std::string_view caFile) {
  if (tls || caFile.empty()) return {};
  return "[Img2Ftp] CAFile is set without \"TLS = true\": no FTP log-in is made";
}

std::vector<Problem> CrossProblems(const rt::Ini& ini) {
  std::vector<Problem> out;
  // A missing section, a missing key and an empty value all come out as an empty string, which the
  // refusal rules read as not set.
  auto value = [](const rt::IniSection* sec, const Setting& s) {
    const std::string* v = sec == nullptr ? nullptr : sec->Value(s.key);
    return v == nullptr ? std::string() : *v;
  };
  if (const rt::IniSection* m = ini.Find(key::MqttBrokerAddress.section)) {
    std::string r = BrokerRefusal(value(m, key::MqttBrokerAddress), value(m, key::MqttCAFile),
                                  value(m, key::MqttCertFile), value(m, key::MqttKeyFile));
    if (!r.empty()) out.push_back({&key::MqttBrokerAddress, r, true});
  }
  if (const rt::IniSection* f = ini.Find(key::FtpServerAddress.section)) {
    bool tls = false;
    // A switch that does not parse counts as on, as in the loader.
    if (!f->GetBool(key::FtpTLS.key, tls)) tls = true;
    std::string r = FtpRefusal(tls, value(f, key::FtpCAFile));
    if (!r.empty()) out.push_back({&key::FtpCAFile, r, true});
  }
  // A log-in half given is a log-in the server refuses.
  for (auto [user, pass] : {std::pair{&key::MqttUsername, &key::MqttPassword},
                            std::pair{&key::FtpUsername, &key::FtpPassword}}) {
    const rt::IniSection* sec = ini.Find(user->section);
    // Only a key that is present but empty is reported below; an absent section or key gives no
    // entry here. These entries leave `refused` at false, so they are warnings.
    if (sec == nullptr) continue;
    for (const Setting* s : {user, pass}) {
      const std::string* v = sec->Value(s->key);
      if (v != nullptr && v->empty())
        out.push_back({s, rt::Format("[%s] %s is empty; the station uses %s", s->section, s->key,
                                     s->fallback)});
    }
  }
  return out;
}

}  // namespace settings
