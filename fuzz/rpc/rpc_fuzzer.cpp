// Any payload on the request topic, through the whole of execRequest with
// collaborators that change nothing: exactly one answer, and that answer a
// well-formed JSON-RPC 2.0 response with a code from the error table. Seeds:
// fuzz/rpc/corpus.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "baseapp/log.h"
#include "reporter/rpc.h"
#include "runtime/json.h"

// The MCU link's driver asks network supervision two questions; network
// supervision is not linked here.
extern "C" int RTU_IsInetAvailable(void) { return 0; }
extern "C" int RTU_IsSyncedNtpTime(void) { return 0; }

namespace {

using reporter::RpcCollaborators;

RpcCollaborators Fakes() {
  RpcCollaborators c;
  c.run = [](const std::vector<std::string>&, const rt::Context&) {
    return rt::ExecResult{std::nullopt, 0, "", ""};
  };
  c.takePhoto = [](const rt::Context&) -> rt::Result<std::string> {
    return std::string("12345678901234/20240101120000.jpg");
  };
  c.download = [](const rt::Context&, const reporter::ServerEndpoint&, const std::string&,
                  std::chrono::seconds, const std::string&) -> rt::Result<std::string> {
    return rt::Fail("550 Failed to open file.");
  };
  c.position = []() -> rt::Result<std::pair<std::string, std::string>> {
    return std::make_pair(std::string("31.123456"), std::string("121.654321"));
  };
  c.mcuParams = [] { return mcu_ctrl_board::Config(); };
  c.saveMcuParams = [](const mcu_ctrl_board::Config&) { return rt::Ok(); };
  c.requestEnvData = [] { return rt::Ok(); };
  c.setMaintenance = [](uint8_t) {};
  c.baseDir = "/nonexistent";
  return c;
}

bool KnownError(int64_t code, const std::string& message) {
  switch (code) {
    case -32700:
      return message == "Parse error" || message == "Failed";
    case -32601:
      return message == "Method not found";
    case -32000:
      return message.starts_with("Custom error: ");
    case -32001:
      return message.starts_with("MD5校验失败(") || message == "解压升级包失败";
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Debug entries are formatted (the password mask runs) but written nowhere.
  baseapp::LogConfig cfg;
  cfg.Level = static_cast<uint32_t>(baseapp::Level::Debug);
  cfg.Target = 0;
  baseapp::InitLoggerWith(cfg, "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RpcCollaborators deps = Fakes();
  std::vector<std::string> answers;
  reporter::RpcSession session;
  session.publish = [&](const std::string& answer) -> rt::Status {
    answers.push_back(answer);
    return rt::Ok();
  };
  session.startReportMCUParams = [](const mcu_ctrl_board::Config&) {};

  std::string payload(reinterpret_cast<const char*>(data), size);
  reporter::execRequest(payload, deps, session);

  if (answers.size() != 1) __builtin_trap();
  auto j = nlohmann::json::parse(answers[0], nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("jsonrpc", "") != "2.0") __builtin_trap();
  if (!j.contains("id") || !j["id"].is_number_integer()) __builtin_trap();
  if (j.contains("result") == j.contains("error")) __builtin_trap();
  if (j.contains("error")) {
    const auto& e = j["error"];
    if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer() ||
        !e.contains("message") || !e["message"].is_string()) {
      __builtin_trap();
    }
    if (!KnownError(e["code"].get<int64_t>(), e["message"].get<std::string>())) __builtin_trap();
  }
  // What does not decode is answered with the parse error and id 0, exactly.
  if (!rt::json::Parse(payload) &&
      answers[0] != R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})") {
    __builtin_trap();
  }
  (void)reporter::MaskURLPasswords(payload);
  return 0;
}
