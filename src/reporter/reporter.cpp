#include "reporter/reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "air530z/air530z.h"
#include "air720u/air720u.h"
#include "baseapp/log.h"
#include "baseapp/path.h"
#include "baseapp/ver.h"
#include "mcu_ctrl_board/bridge.h"
#include "mcu_ctrl_board/params_cfg.h"
#include "reporter/protocol.h"
#include "reporter/servers_cfg.h"
#include "reporter/takephoto.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/timer.h"
#include "runtime/unique_fd.h"

namespace reporter {

using namespace std::chrono_literals;
namespace log = baseapp::log;

namespace {

constexpr const char* kTag = "Reporter";
// Set once by ModuleInit and never cleared; read from driver threads that may
// ask before it is set.
std::atomic<MQTTReporter*> g_instance{nullptr};

// The whole file, or nothing when it cannot be read (missing, a directory).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Reads inheritDUI.txt; an unreadable file means nothing to inherit, an invalid
// one ends the process.
std::string readInheritDUI(const std::string& varDir) {
  auto text = ReadWholeFile(varDir + "/inheritDUI.txt");
  if (!text) return {};
  std::string dui(rt::TrimSpace(*text));
  if (!IsDUI(dui)) {
    log::Error("[%s] 文件中的DUI: %q 无效, 无法继承历史台账数据!!", kTag, dui);
    std::fflush(stdout);
    std::_Exit(1);
  }
  return dui;
}

}  // namespace

Collaborators DefaultCollaborators() {
  Collaborators c;
  c.imei = [] { return air720u::GetIMEI(); };
  c.iccid = [] { return air720u::GetSimICCID(); };
  c.rssi = [] { return air720u::GetRSSI(); };
  c.position = []() -> rt::Result<std::pair<std::string, std::string>> {
    auto pos = air530z::Get2DPosition();
    if (!pos) return rt::Fail(pos.error());
    return std::make_pair(pos->lat, pos->lon);
  };
  c.setEnvState = [](uint8_t v) { (void)mcu_ctrl_board::MCBSetEnvStateBit(v); };
  c.mcuParams = [] { return mcu_ctrl_board::CfgParams(); };
  c.rpc = DefaultRpcCollaborators();
  c.photos = &Photos();
  if (auto* board = mcu_ctrl_board::Board) {
    c.envOne = board->EnvDataOneCh;
    c.envGroup = board->EnvDataGrpCh;
  }
  return c;
}

MQTTReporter::MQTTReporter(std::string varDir, std::string inherit, Collaborators deps,
                           SessionTimings timings)
    : inheritDUI(std::move(inherit)),
      varDir_(std::move(varDir)),
      deps_(std::move(deps)),
      timings_(timings) {
  rpcSession_.ctx = ctx;
  rpcSession_.publish = [this](const std::string& answer) {
    return client->Publish(rt::Format(kTopicRpcResponseFmt, DUI()), answer, ctx);
  };
  rpcSession_.startReportMCUParams = [this](const mcu_ctrl_board::Config& cfg) {
    requests.Go([this, cfg] { reportMCUParams(cfg); });
  };
}

MQTTReporter::~MQTTReporter() { Stop(); }

void MQTTReporter::Start() {
  tasks_.Go([this] { runLoop(); });
  if (deps_.photos != nullptr) tasks_.Go([this] { deps_.photos->LoopTakePhoto(ctx); });
  tasks_.Go([this] { LoopRecvEnvDataGrp(); });
  tasks_.Go([this] { LoopRecvEnvDataOne(); });
}

void MQTTReporter::Stop() {
  ctx.Cancel();
  // The loops first: afterwards nobody connects or replaces the client.
  tasks_.Wait();
  // Then whatever the messages started, in the order they start one another.
  if (client) client->StopHandlers();
  requests.Wait();
  uploadPhotosTask.Wait();
  reportLocTask.Wait();
  reportMCUTask.Wait();
  if (client) client->Close();
}

std::string MQTTReporter::DUI() const {
  std::lock_guard lk(duiMu_);
  return dui_;
}

void MQTTReporter::runLoop() {
  MqttSettings settings;
  settings.url = BrokerURL(MQTTBroker.Address);
  settings.username = MQTTBroker.Username;
  settings.password = MQTTBroker.Password;
  settings.tls = MQTTBroker.Tls;
  settings.willTopic = kTopicLogout;
  settings.willPayload = BuildLogoutMessage(deps_.imei());
  settings.qos = msgQos;
  settings.keepAlive = timings_.keepAlive;
  settings.pingTimeout = timings_.pingTimeout;
  settings.connectTimeout = timings_.connectTimeout;
  client = std::make_unique<MqttClient>(
      settings, [] { log::Info("[%s] 服务器连接成功", kTag); },
      [this](const std::string& reason) { onConnectionLost(reason); });

  rt::Ticker ticker(timings_.tick);
  while (!ctx.Done()) {
    Tick();
    if (!IsLogin() && !login()) return;
    if (!ticker.Wait(ctx)) return;
  }
}

// Runs from connecting up to the RPC subscription; false once cancelled.
bool MQTTReporter::login() {
  enum class Step { Connect, Subscribe, Send, Await, Register };
  Step step = Step::Connect;
  auto pause = [this] {
    Tick();
    return ctx.SleepFor(timings_.retryPause);
  };
  auto retryOr = [this](Step same) { return client->IsConnected() ? same : Step::Connect; };
  while (true) {
    switch (step) {
      case Step::Connect: {
        if (client->IsConnected()) {
          step = Step::Subscribe;
          break;
        }
        auto st = client->Connect(ctx);
        if (ctx.Done()) return false;
        if (!st) {
          log::Error("[%s] 服务器连接失败: %v!!", kTag, st.error());
          if (!pause()) return false;
          break;
        }
        step = Step::Subscribe;
        break;
      }
      case Step::Subscribe: {
        auto st = client->Subscribe(
            kTopicLoginResponse, [this](const MqttMessage& m) { onLogin(m); }, ctx);
        if (ctx.Done()) return false;
        if (!st) {
          log::Error("[%s] 登录应答订阅失败: %v!!", kTag, st.error());
          if (!pause()) return false;
          step = retryOr(Step::Subscribe);
          break;
        }
        step = Step::Send;
        break;
      }
      case Step::Send: {
        std::string req = BuildLoginRequest(deps_.imei(), deps_.iccid(), deps_.rssi(),
                                            std::string(baseapp::Version), inheritDUI);
        auto st = client->Publish(kTopicLoginRequest, req, ctx);
        if (ctx.Done()) return false;
        if (!st) {
          log::Error("[%s] 登录请求发送失败: %v!!", kTag, st.error());
          if (!pause()) return false;
          step = retryOr(Step::Send);
          break;
        }
        step = Step::Await;
        break;
      }
      case Step::Await: {
        bool ok = false;
        for (auto waited = rt::Clock::duration::zero(); waited < timings_.loginWait && !ok;
             waited += timings_.loginPoll) {
          if (!ctx.SleepFor(timings_.loginPoll)) return false;
          ok = IsLogin();
        }
        if (ok) {
          step = Step::Register;
          break;
        }
        log::Warn("[%s] 登录超时，重新发送登录请求...", kTag);
        step = retryOr(Step::Send);
        break;
      }
      case Step::Register: {
        auto st = client->Subscribe(
            rt::Format(kTopicRpcRequestFmt, DUI()),
            [this](const MqttMessage& m) { handleRequest(m.payload); }, ctx);
        if (ctx.Done()) return false;
        if (st) return true;
        log::Error("[%s] 注册本地RPC方法失败: %v!!", kTag, st.error());
        if (!pause()) return false;
        step = retryOr(Step::Register);
        break;
      }
    }
  }
}

void MQTTReporter::onLogin(const MqttMessage& msg) {
  auto resp = parseLoginResp(msg.payload);
  if (!resp) {
    log::Error("[%s] 登录失败: %v!!", kTag, resp.error());
    return;
  }
  // The response topic is shared by every station.
  if (resp->imei != deps_.imei()) return;
  if (!inheritDUI.empty()) {
    if (resp->dui != inheritDUI) {
      log::Error("[%s] 登录失败: 要继承的DUI(%s)与服务器返回的DUI(%s)不匹配!!", kTag, inheritDUI,
                 resp->dui);
      return;
    }
    std::remove((varDir_ + "/inheritDUI.txt").c_str());
  }
  {
    // An answer that arrived on a connection lost since (the handler may have
    // waited for the modem module) must not log a dead session in.
    std::lock_guard session(sessionMu_);
    if (msg.connection != client->Connection()) return;
    {
      std::lock_guard lk(duiMu_);
      dui_ = resp->dui;
    }
    isLogin.store(true, std::memory_order_release);
  }
  client->Unsubscribe(kTopicLoginResponse);
  log::Info("[%s] 登录成功, 设备DUI: %s", kTag, resp->dui);

  if (deps_.photos != nullptr) uploadPhotosTask.Run([this] { uploadPendingPhotos(); }, true);
  reportLocTask.Run([this] { reportLocation(); }, true);
  reportMCUTask.Run([this, cfg = deps_.mcuParams()] { reportMCUParams(cfg); }, true);
}

void MQTTReporter::uploadPendingPhotos() {
  deps_.photos->uploadPendingPhotos(ctx, [this] { return IsLogin(); });
}

void MQTTReporter::onConnectionLost(const std::string& reason) {
  bool was;
  {
    std::lock_guard session(sessionMu_);
    was = isLogin.exchange(false);
  }
  if (was) log::Warn("[%s] 服务器连接丢失: %v!", kTag, reason);
}

void MQTTReporter::handleRequest(const std::string& payload) {
  if (requests.Go([this, payload] { execRequest(payload, deps_.rpc, rpcSession_); })) return;
  // No new thread: while the session lives, answer on this handler's own thread.
  if (!ctx.Done()) execRequest(payload, deps_.rpc, rpcSession_);
}

bool ModuleInit() {
  auto r = StartReporter(baseapp::ConfigDir, baseapp::VarDir, DefaultCollaborators());
  if (!r) return false;
  // Lives until the process ends: driver threads may still ask for the login.
  g_instance.store(r.release(), std::memory_order_release);
  return true;
}

void ModuleExit() {
  if (auto* r = g_instance.load(std::memory_order_acquire)) r->Stop();
}

bool IsLogin() {
  auto* r = g_instance.load(std::memory_order_acquire);
  return r != nullptr && r->IsLogin();
}

bool SessionLoopAlive(std::chrono::nanoseconds limit) {
  auto* r = g_instance.load(std::memory_order_acquire);
  if (r == nullptr) return false;
  int64_t last = r->lastTick.load(std::memory_order_acquire);
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  return last != 0 && now - last < limit.count();
}

std::string SessionDUI() {
  auto* r = g_instance.load(std::memory_order_acquire);
  return r != nullptr ? r->DUI() : std::string();
}

std::unique_ptr<MQTTReporter> StartReporter(const std::string& configDir, const std::string& varDir,
                                            Collaborators deps, SessionTimings timings) {
  if (auto st = loadCfgServers(configDir + "/config.ini"); !st) {
    log::Error("[%s] 加载服务器配置项失败: %v!!", kTag, st.error());
    return nullptr;
  }
  std::string inherit = readInheritDUI(varDir);
  auto r = std::make_unique<MQTTReporter>(varDir, inherit, std::move(deps), timings);
  r->Start();
  return r;
}

}  // namespace reporter

extern "C" int RTU_IsLoginMqServer(void) { return reporter::IsLogin() ? 1 : 0; }
