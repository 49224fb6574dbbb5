// The server session: connection, login with the station's DUI, the RPC topic,
// telemetry loops and the reports that follow each login.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mcu_ctrl_board/board.h"
#include "mcu_ctrl_board/params_cfg.h"
#include "reporter/mqtt_client.h"
#include "reporter/rpc.h"
#include "reporter/rpc_queue.h"
#include "reporter/singletask.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task_group.h"
#include "runtime/thread_annotations.h"

namespace reporter {

class PhotoPipeline;

/// What the session needs from the rest of the station; DefaultDeps() wires
/// the real modules.
struct Collaborators {
  std::function<std::string()> imei, iccid, rssi;
  /// Latitude and longitude texts, or the GNSS module's error.
  std::function<rt::Result<std::pair<std::string, std::string>>()> position;
  /// Environment-data state bits reported to the MCU (errors are not looked at).
  std::function<void(uint8_t)> setEnvState;
  /// A copy of the MCU schedule record in effect.
  std::function<mcu_ctrl_board::Config()> mcuParams;
  rt::Chan<mcu_ctrl_board::SensorEnvData> envOne;
  rt::Chan<std::vector<mcu_ctrl_board::SensorEnvData>> envGroup;
  /// What remote calls reach.
  RpcCollaborators rpc;
  /// Serves the MCU's photo requests and catches up after each login; none: no
  /// photo tasks. Not owned; outlives the session.
  PhotoPipeline* photos = nullptr;
};

/// The session's pauses and MQTT timings; tests shorten them.
struct SessionTimings {
  rt::Clock::duration tick = std::chrono::seconds(1);        // the session loop's period
  rt::Clock::duration retryPause = std::chrono::seconds(3);  // after a failed step
  rt::Clock::duration loginWait = std::chrono::seconds(5);   // for the login answer
  rt::Clock::duration loginPoll = std::chrono::milliseconds(500);
  rt::Clock::duration reportRetryPause = std::chrono::milliseconds(200);
  rt::Clock::duration positionPoll = std::chrono::seconds(1);  // while there is no fix
  std::chrono::seconds keepAlive{10};
  std::chrono::milliseconds pingTimeout{5000};
  std::chrono::seconds connectTimeout{30};
  /// Remote calls at once and waiting; beyond them a request is answered "busy".
  RequestQueue::Limits rpcLimits{};
};

class MQTTReporter {
 public:
  /// The session's context is a child of `stop`.
  MQTTReporter(std::string varDir, std::string inheritDUI, Collaborators deps,
               SessionTimings timings = {}, const rt::Context& stop = {});
  /// Stop().
  ~MQTTReporter();

  /// Starts the session loop, the photo-request loop and the two sample loops.
  void Start();
  void Cancel() { ctx.Cancel(); }
  /// Cancels the session and drops the connection without an MQTT DISCONNECT,
  /// so the broker publishes the will at once; then joins every thread it
  /// started: loops, message handlers, remote calls and the login-triggered tasks.
  /// Idempotent; must not run on one of the session's own threads.
  void Stop();
  bool IsLogin() const { return isLogin.load(std::memory_order_acquire); }
  /// The DUI of the last successful login.
  std::string DUI() const;

  void reportMCUParams(const mcu_ctrl_board::Config& config);
  void reportLocation();
  /// Uploads the photos that wait in CamImgDir while logged in.
  void uploadPendingPhotos();

  // Fields of the session.
  std::unique_ptr<MqttClient> client;
  /// Done once the session is cancelled or stopped, or its stop is done.
  rt::Context ctx;
  const uint8_t msgQos = 1;
  std::atomic<bool> isLogin{false};
  /// When the session loop last went round (steady clock, nanoseconds).
  std::atomic<int64_t> lastTick{0};
  const std::string inheritDUI;
  SingleTask uploadPhotosTask, reportMCUTask, reportLocTask;
  /// Threads of the reports that remote calls start; joined by Stop().
  rt::TaskGroup requests;

 private:
  void Tick() {
    lastTick.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count(),
                   std::memory_order_release);
  }
  void makeClient();
  void runLoop();
  bool login();
  void onLogin(const MqttMessage& msg);
  void onConnectionLost(const std::string& reason);
  void handleRequest(const std::string& payload);
  bool forwardEnvData(const char* topicFmt, const std::function<std::string()>& encode,
                      bool clearBeforeSuccessLine, size_t count);
  void LoopRecvEnvDataOne();
  void LoopRecvEnvDataGrp();

  const std::string varDir_;
  Collaborators deps_;
  const SessionTimings timings_;
  // Orders a login answer against the loss of the connection it came on.
  std::mutex sessionMu_;
  mutable rt::Mutex duiMu_;
  std::string dui_ GUARDED_BY(duiMu_);
  RpcSession rpcSession_;
  std::unique_ptr<RequestQueue> rpcQueue_;  // runs the remote calls
  rt::TaskGroup tasks_;  // the long-running loops
};

/// What the module works with: its directories, collaborators, timings and the
/// stop. DefaultDeps() holds the station's values; tests shorten and fake the rest.
struct Deps {
  std::string configDir;  // config.ini
  std::string varDir;     // inheritDUI.txt
  Collaborators collaborators;
  SessionTimings timings;
  rt::Context stop;  // done when the process is to stop; the session's context derives from it
};
/// The station's values: ConfigDir, VarDir, the real modules, the production
/// timings and the process's stop. Call once the board module has started: its
/// channels are wired in as they stand.
Deps DefaultDeps();
/// Loads the settings, reads inheritDUI.txt and starts the session: the session,
/// or none when the settings cannot be loaded. An invalid inheritDUI.txt ends
/// the process. The caller owns the session (tests; ModuleInit keeps it).
std::unique_ptr<MQTTReporter> ModuleInitWith(Deps deps);
/// Registers the control requests and the status, then ModuleInitWith(DefaultDeps());
/// false when the session did not start.
bool ModuleInit();
/// Cancels the session and joins its threads; the connection is dropped without
/// a goodbye, so that the broker publishes the station's will.
void ModuleExit();
bool IsLogin();
/// True while the session loop goes round: its last round lies less than
/// `limit` back (false before the module started or after it stopped).
bool SessionLoopAlive(std::chrono::nanoseconds limit);
/// The DUI of the session's last successful login; empty before the first.
std::string SessionDUI();

}  // namespace reporter

extern "C" int RTU_IsLoginMqServer(void);
