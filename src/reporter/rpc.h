// Remote procedure calls from the management server: each request on the
// station's RPC topic is decoded, executed and answered exactly once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcu_ctrl_board/params_cfg.h"
#include "reporter/servers_cfg.h"
#include "reporter/url_mask.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/exec.h"

namespace reporter {

inline constexpr int64_t kRpcParseError = -32700;  // also the answer to a failed reboot
inline constexpr int64_t kRpcMethodNotFound = -32601;
inline constexpr int64_t kRpcCustomError = -32000;
inline constexpr int64_t kRpcUpgradeError = -32001;
/// A larger request is answered with the parse error without being decoded.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;

struct rpcError {
  int64_t code = 0;
  std::string message;
};

/// The MCU schedule as the server reads and writes it: six decimal texts.
struct mcuParams {
  std::string Version;
  std::string CtrlMode;
  std::string LightDuration;
  std::string StartHour;
  std::string EndHour;
  std::string TakePhotoInterval;
};

/// What an "upgradeApp" request asks for, taken from its URL and checksum.
struct UpgradeParams {
  ServerEndpoint server;  // Address "host:port"; user name and password decoded
  std::string remotePath;
  std::string md5;
};

/// Runs a program without a shell and waits for it, ending it once `ctx` is
/// done; output goes to the station's standard output and standard error.
using CommandRunner =
    std::function<rt::ExecResult(const std::vector<std::string>& argv, const rt::Context& ctx)>;

/// What the methods reach outside this module. Exists for tests;
/// DefaultRpcCollaborators() wires the real modules.
struct RpcCollaborators {
  CommandRunner run;  // "reboot" and "tar"
  /// Takes a photo and uploads it: its path on the FTP server.
  std::function<rt::Result<std::string>(const rt::Context&)> takePhoto;
  /// Where set, "takephoto" goes here instead: the photo waits in the photo
  /// pipeline's queue, not in a remote-call worker, and `done` gets its server
  /// path once it is over; false at once when the queue is full ("busy").
  std::function<bool(std::function<void(rt::Result<std::string>)> done)> queuePhoto;
  /// Downloads `remotePath` into VarDir: the local path. A file already there
  /// is resumed only when an earlier call of the same `request` left it.
  std::function<rt::Result<std::string>(const rt::Context&, const ServerEndpoint&,
                                        const std::string& remotePath, std::chrono::seconds,
                                        const std::string& request)>
      download;
  /// Latitude and longitude texts, or the GNSS module's error.
  std::function<rt::Result<std::pair<std::string, std::string>>()> position;
  /// A copy of the MCU schedule record in effect.
  std::function<mcu_ctrl_board::Config()> mcuParams;
  std::function<rt::Status(const mcu_ctrl_board::Config&)> saveMcuParams;
  /// Asks the MCU for its current sample.
  std::function<rt::Status()> requestEnvData;
  /// Maintenance state bit for the MCU (errors are not looked at).
  std::function<void(uint8_t)> setMaintenance;
  /// Upgrade packages unpack here.
  std::string baseDir;
  /// Downloads, the staging directory, the kept files and the upgrade record.
  std::string varDir;
  /// A staged program must be built for the machine this one was built for.
  std::string runningProgram = "/proc/self/exe";
};
RpcCollaborators DefaultRpcCollaborators();

/// What a request needs from the session it arrived on.
struct RpcSession {
  /// The server link's context: methods and the answer's publish end with it.
  rt::Context ctx;
  /// Publishes an answer on the station's response topic and waits for the outcome.
  std::function<rt::Status(const std::string& answer)> publish;
  /// Starts the schedule report on a thread that the session owns.
  std::function<void(const mcu_ctrl_board::Config&)> startReportMCUParams;
};

/// Decodes one request, runs its method and publishes exactly one answer (none
/// once the session's context is cancelled). Blocks for as long as the method
/// runs, except a queued photo's, whose answer follows when it is over; any thread.
void execRequest(const std::string& payload, const RpcCollaborators& deps,
                 const RpcSession& session);

/// The answer to a request that finds no room to run: -32000 "busy" with its
/// id, or the parse error for one that would never decode.
std::string busyAnswer(const std::string& payload);
/// Publishes an answer and logs the outcome (nothing once the session's
/// context is cancelled).
void sendAnswer(const std::string& answer, const RpcSession& session);

/// The "params" of a "setMCUParams" request, checked.
rt::Result<mcuParams> parseMCUParams(std::string_view payload);
/// The "params" of an "upgradeApp" request, with its URL taken apart.
rt::Result<UpgradeParams> parseUpgradeAppResp(std::string_view payload);
/// The MD5 of a file's contents as 32 lower-case hexadecimal digits.
rt::Result<std::string> fileMD5(const std::string& path);
/// The -32000 error object for a method's failure.
rpcError makeCustomError(const rt::Error& err);

}  // namespace reporter
