// Topics and JSON-RPC 2.0 messages of the server link.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace reporter {

inline constexpr const char* kTopicLoginRequest = "/tarq/kiv-lo/server/rpc/request";
inline constexpr const char* kTopicLoginResponse = "/tarq/kiv-lo/server/rpc/response";
inline constexpr const char* kTopicLogout = "/tarq/kiv-lo/notify/logout";
inline constexpr const char* kTopicRpcRequestFmt = "/tarq/kiv-lo/device/rpc/%s/request";
inline constexpr const char* kTopicRpcResponseFmt = "/tarq/kiv-lo/device/rpc/%s/response";
inline constexpr const char* kTopicEnvDataNowFmt = "/tarq/kiv-lo/notify/%s/envDataNow";
inline constexpr const char* kTopicEnvData24hFmt = "/tarq/kiv-lo/notify/%s/envData24h";
inline constexpr const char* kTopicMcuParamsFmt = "/tarq/kiv-lo/notify/%s/mcuParams";
inline constexpr const char* kTopicLocationFmt = "/tarq/kiv-lo/notify/%s/location";

/// Not empty and ASCII digits only.
bool isDecimal(std::string_view text);
/// Exactly 14 ASCII digits.
bool IsDUI(std::string_view text);

std::string BuildLoginRequest(const std::string& imei, const std::string& iccid,
                              const std::string& rssi, const std::string& appVersion,
                              const std::string& inheritDUI);
std::string BuildLogoutMessage(const std::string& imei);

struct LoginResult {
  std::string imei;
  std::string dui;
};
/// Decodes a login response; the DUI is checked, the IMEI is not.
rt::Result<LoginResult> parseLoginResp(std::string_view payload);

}  // namespace reporter
