// Every setting the station reads from config.ini and mcuparams.ini, in one
// list: where it sits, its type, what the station uses when it is missing or
// does not parse, and the rule a value must keep. The loaders take their key
// names and rules from here and check-config walks the same list, so the check
// cannot drift from what the station does.
//
// Depends on the runtime only, so that every loader (the log's too) can use it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rt {
class Ini;
}

namespace settings {

inline constexpr std::string_view kConfigIni = "config.ini";
inline constexpr std::string_view kMcuParamsIni = "mcuparams.ini";

enum class Type {
  Text,
  Secret,     // never shown
  Int,        // any integer the INI reader takes (automatic base)
  Positive,   // an integer above 0
  Bool,       // the INI reader's truth words
  TlsBool,    // a truth word; one that does not parse counts as true
  LogLevel,   // panic .. trace
  LogTarget,  // console, file, all
  Version,    // a.b.c.d, each 0..255 (checked by the version's own parser)
  Byte,       // 0..255: the MCU gets the low byte
  Hour,       // 0..23: the MCU gets the low byte
  Word16,     // 0..65535: the MCU gets the low 16 bits
  Broker,     // [scheme://]host[:port]
  HostPort,   // host[:port]
};

struct Setting {
  std::string_view file;
  std::string_view section;
  std::string_view key;
  Type type;
  /// What the station uses when the key is missing or its value is unusable.
  std::string_view fallback;
  /// A missing key is worth a word to the technician.
  bool expected = false;
};

struct Section {
  std::string_view file;
  std::string_view name;
  /// The station (or the part named in whenMissing) does not start without it.
  bool required;
  /// Said when the section is missing; empty: its defaults need no word.
  std::string_view whenMissing;
};

// The settings by name, for the loaders.
namespace key {
inline constexpr Setting LogLevel{kConfigIni, "Log", "Level", Type::LogLevel, "trace"};
inline constexpr Setting LogTarget{kConfigIni, "Log", "Target", Type::LogTarget, "console"};
inline constexpr Setting LogMaxFileSize{kConfigIni, "Log", "MaxFileSize", Type::Int, "0 (100 MB)"};
inline constexpr Setting LogMaxReserveDays{kConfigIni, "Log", "MaxReserveDays", Type::Int,
                                           "0 (no age limit)"};
inline constexpr Setting LogMaxBackupFileCnts{kConfigIni, "Log", "MaxBackupFileCnts", Type::Int,
                                              "0 (no count limit)"};
inline constexpr Setting LogIsCompress{kConfigIni, "Log", "IsCompress", Type::Bool, "true"};

inline constexpr Setting MqttBrokerAddress{
    kConfigIni, "MQTTSrv", "BrokerAddress", Type::Broker, "none: the station cannot connect", true};
inline constexpr Setting MqttUsername{
    kConfigIni, "MQTTSrv", "Username", Type::Text, "none: the broker must take anonymous logins",
    true};
inline constexpr Setting MqttPassword{
    kConfigIni, "MQTTSrv", "Password", Type::Secret, "none: the broker must take anonymous logins",
    true};
inline constexpr Setting MqttCAFile{kConfigIni, "MQTTSrv", "CAFile", Type::Text, ""};
inline constexpr Setting MqttCertFile{kConfigIni, "MQTTSrv", "CertFile", Type::Text, ""};
inline constexpr Setting MqttKeyFile{kConfigIni, "MQTTSrv", "KeyFile", Type::Text, ""};

inline constexpr Setting FtpServerAddress{
    kConfigIni, "Img2Ftp", "ServerAddress", Type::HostPort, "none: photos cannot be uploaded",
    true};
inline constexpr Setting FtpUsername{
    kConfigIni, "Img2Ftp", "Username", Type::Text, "none: an anonymous FTP login", true};
inline constexpr Setting FtpPassword{
    kConfigIni, "Img2Ftp", "Password", Type::Secret, "none: an anonymous FTP login", true};
inline constexpr Setting FtpTLS{kConfigIni, "Img2Ftp", "TLS", Type::TlsBool, "false"};
inline constexpr Setting FtpCAFile{kConfigIni, "Img2Ftp", "CAFile", Type::Text, ""};

inline constexpr Setting UpgradeGraceSeconds{kConfigIni, "Upgrade", "GraceSeconds", Type::Positive,
                                             "600"};

inline constexpr Setting McuVersion{kMcuParamsIni, "MCUSchedule", "Version",
                                    Type::Version, "0.0.0.1",     true};
inline constexpr Setting McuCtrlMode{kMcuParamsIni, "MCUSchedule", "CtrlMode",
                                     Type::Byte,    "1",           true};
inline constexpr Setting McuLightDuration{kMcuParamsIni, "MCUSchedule", "LightDuration",
                                          Type::Byte,    "10",          true};
inline constexpr Setting McuStartHour{kMcuParamsIni, "MCUSchedule", "StartHour",
                                      Type::Hour,    "0",           true};
inline constexpr Setting McuEndHour{kMcuParamsIni, "MCUSchedule", "EndHour",
                                    Type::Hour,    "23",          true};
inline constexpr Setting McuTakePhotoInterval{
    kMcuParamsIni, "MCUSchedule", "TakePhotoIntervalMinutes", Type::Word16, "60", true};
}  // namespace key

/// Every setting, grouped by file and section in the order the files hold them.
std::span<const Setting* const> All();
/// Every section the station reads.
std::span<const Section> Sections();
/// The setting, or null when the station does not read it.
const Setting* Find(std::string_view file, std::string_view section, std::string_view key);

/// Why `value` breaks the setting's rule, with what the station does then
/// ("\"ten\" is not a number"); empty when it keeps the rule. Versions are left
/// to the version's parser (a layer above). Never quotes a secret.
std::string ValueProblem(const Setting& s, std::string_view value);

/// A value the shipped example holds in place of the real one ("broker.example.net",
/// "replace-me"): a station cannot work with it.
bool IsPlaceholder(std::string_view value);

/// A rule over several settings of config.ini at once.
struct Problem {
  const Setting* setting;  // the key the problem is reported at
  std::string text;
  /// The station refuses the link the setting belongs to (it starts, but that
  /// link never works); otherwise a warning.
  bool refused = false;
};

/// What the station refuses about the MQTT link with these values: TLS files
/// for a plain address. Empty when nothing.
std::string BrokerRefusal(std::string_view address, std::string_view caFile,
                          std::string_view certFile, std::string_view keyFile);
/// The same for the FTP link: a CA file without TLS.
std::string FtpRefusal(bool tls, std::string_view caFile);

/// The rules over several keys of config.ini (refusals, missing log-ins).
std::vector<Problem> CrossProblems(const rt::Ini& configIni);

}  // namespace settings
