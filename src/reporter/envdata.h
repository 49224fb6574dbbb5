// Environment samples as sent to the server.
#pragma once

#include <string>
#include <vector>

#include "mcu_ctrl_board/board.h"
#include "mcu_ctrl_board/params_cfg.h"

namespace reporter {

struct StrEnv {
  std::string Timestamp;
  std::string Temperature;
  std::string Humidity;
  std::string Illuminance;
  std::string Voltage;
};

StrEnv ToStrEnv(const mcu_ctrl_board::SensorEnvData& sample);
/// {"imei":…,"envData":{…}}, compact.
std::string EncodeNotifyOne(const std::string& imei, const StrEnv& sample);
/// {"imei":…,"envDataGroup":[…]}, compact.
std::string EncodeNotifyGroup(const std::string& imei, const std::vector<StrEnv>& samples);
/// The hand-formatted report payloads (a blank after every colon and comma).
std::string FormatMCUParamsReport(const std::string& imei, const mcu_ctrl_board::Config& config);
std::string FormatLocationReport(const std::string& imei, const std::string& lat,
                                 const std::string& lon);

}  // namespace reporter
