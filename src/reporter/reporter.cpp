#include "reporter/reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "air530z/air530z.h"
#include "air720u/air720u.h"
#include "baseapp/app.h"
#include "baseapp/control.h"
#include "baseapp/log.h"
#include "baseapp/path.h"
#include "baseapp/status.h"
#include "baseapp/ver.h"
#include "mcu_ctrl_board/bridge.h"
#include "mcu_ctrl_board/params_cfg.h"
#include "mvs_takephoto/takephoto.h"
#include "reporter/protocol.h"
#include "reporter/servers_cfg.h"
#include "reporter/takephoto.h"
#include "reporter/upgrade_state.h"
#include "runtime/file.h"
#include "runtime/format.h"
#include "runtime/json.h"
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

// Reads inheritDUI.txt; an unreadable file means nothing to inherit, an invalid
// one ends the process.
std::string readInheritDUI(const std::string& varDir) {
  auto text = rt::ReadFile(varDir + "/inheritDUI.txt");
  if (!text) return {};
  std::string dui(rt::TrimSpace(*text));
  if (!IsDUI(dui)) {
    log::Error("[%s] 文件中的DUI: %q 无效, 无法继承历史台账数据!!", kTag, dui);
    std::fflush(stdout);
    std::_Exit(1);
  }
  return dui;
}

// The last failure of the link, for a technician's status.
void noteError(const std::string& what, const rt::Error& err) {
  baseapp::status::Set("server.lastError", what + ": " + MaskURLPasswords(err.Message()));
  baseapp::status::Stamp("server.lastErrorAt");
  // Lost sessions are counted as reconnects; this counts the tries of a login.
  if (what != "connection lost") baseapp::status::Add("server.failedAttempts");
}

nlohmann::json controlFailure(const rt::Error& err) {
  return {{"ok", false}, {"error", MaskURLPasswords(err.Message())}};
}

// rtuctl photo: through the same capture as an MCU request; kept in VarDir for
// aiming the camera, or uploaded as the pipeline does.
nlohmann::json controlPhoto(const nlohmann::json& req, const rt::Context& ctx) {
  bool upload = false;
  (void)rt::json::Get(req, "upload", upload);
  // A technician waits at the station: a camera that gives nothing says so
  // within a minute, not after the pipeline's five.
  constexpr std::chrono::seconds kCaptureLimit(60);
  if (upload) {
    auto r = Photos().TakePhotoAndUpToFtp(ctx, kCaptureLimit);
    if (!r) return controlFailure(rt::Error(mvs_takephoto::CaptureErrorText(r.error())));
    return {{"ok", true}, {"path", *r}};
  }
  std::string path = baseapp::VarDir + "/aim.jpg";
  if (auto st = Photos().TakePhotoKeepLocal(path, kCaptureLimit); !st)
    return controlFailure(rt::Error(mvs_takephoto::CaptureErrorText(st.error())));
  return {{"ok", true}, {"path", path}};
}

// rtuctl sample: asks the MCU and waits for the sample to come the usual way.
nlohmann::json controlSample(const nlohmann::json&, const rt::Context& ctx) {
  nlohmann::json before = baseapp::status::Get("samples.received");
  if (auto st = mcu_ctrl_board::MCBReqEnvCurData(); !st) return controlFailure(st.error());
  nlohmann::json after =
      baseapp::status::WaitChange("samples.received", before, ctx, std::chrono::seconds(15));
  if (after == before) return controlFailure(rt::Error("the MCU sent no sample within 15 s"));
  return {{"ok", true}, {"sample", baseapp::status::Get("samples.last")}};
}

// The photos waiting in CamImgDir, and the upgrade record when there is one.
void controlStatus(nlohmann::json& st) {
  std::vector<std::string> photos;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(baseapp::CamImgDir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > 4 && name.ends_with(".jpg")) photos.push_back(name);
  }
  std::sort(photos.begin(), photos.end());
  st["photos"]["waiting"] = static_cast<int64_t>(photos.size());
  if (!photos.empty()) st["photos"]["oldest"] = photos.front();
  st["photos"]["setAside"] = CountSetAsidePhotos(baseapp::CamImgDir);
  for (const auto& e : std::filesystem::directory_iterator(baseapp::VarDir, ec)) {
    std::string name = e.path().filename().string();
    std::error_code sizeEc;
    if (!name.starts_with("upgrade") || !e.is_regular_file(sizeEc) || e.file_size(sizeEc) > 4096 ||
        name.ends_with(".tar.gz") || name.ends_with(".tgz"))
      continue;
    auto text = rt::ReadFile(e.path().string());
    if (!text) continue;
    auto j = rt::json::Parse(*text);
    st["upgrade"][name] = j ? *j : nlohmann::json(std::string(rt::TrimSpace(*text)));
  }
  // The upgrade record as its fields, read by the upgrade's own reader.
  const std::string record = UpgradePaths{baseapp::BaseDir, baseapp::VarDir}.Record();
  if (auto rec = ReadUpgradeRecord(record); rec && *rec) {
    const UpgradeRecord& r = **rec;
    nlohmann::json f = {{"state", r.state}, {"from", r.from}, {"to", r.to}, {"starts", r.starts}};
    if (!r.step.empty()) f["step"] = r.step;
    if (!r.reason.empty()) f["reason"] = r.reason;
    st["upgrade"][record.substr(record.rfind('/') + 1)] = std::move(f);
  }
}

}  // namespace

Deps DefaultDeps() {
  Deps d;
  d.configDir = baseapp::ConfigDir;
  d.varDir = baseapp::VarDir;
  d.stop = baseapp::StopContext();
  Collaborators& c = d.collaborators;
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
  return d;
}

MQTTReporter::MQTTReporter(std::string varDir, std::string inherit, Collaborators deps,
                           SessionTimings timings, const rt::Context& stop)
    : ctx(rt::Context::WithCancel(stop)),
      inheritDUI(std::move(inherit)),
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
  // Remote calls' photos wait in the pipeline's queue, which Start() serves.
  if (deps_.photos != nullptr) {
    deps_.rpc.queuePhoto = [photos = deps_.photos](PhotoPipeline::PhotoDone done) {
      return photos->QueueRemote(std::move(done));
    };
  }
  rpcQueue_ = std::make_unique<RequestQueue>(
      timings_.rpcLimits,
      [this](const std::string& payload) { execRequest(payload, deps_.rpc, rpcSession_); },
      busyAnswer, [this](const std::string& answer) { sendAnswer(answer, rpcSession_); });
}

MQTTReporter::~MQTTReporter() { Stop(); }

void MQTTReporter::Start() {
  // Made here, before any task, so that Stop can drop the connection at once.
  makeClient();
  tasks_.Go([this] { runLoop(); });
  if (deps_.photos != nullptr) {
    tasks_.Go([this] { deps_.photos->LoopTakePhoto(ctx); });
    tasks_.Go([this] { deps_.photos->ServeRemote(ctx); });
  }
  tasks_.Go([this] { LoopRecvEnvDataGrp(); });
  tasks_.Go([this] { LoopRecvEnvDataOne(); });
}

void MQTTReporter::Stop() {
  ctx.Cancel();
  // The broker publishes the will now, not once every task below has ended.
  if (client) client->Drop();
  // The loops first: afterwards nobody connects or replaces the client.
  tasks_.Wait();
  // Then whatever the messages started, in the order they start one another.
  if (client) client->StopHandlers();
  rpcQueue_->Stop();
  requests.Wait();
  uploadPhotosTask.Wait();
  reportLocTask.Wait();
  reportMCUTask.Wait();
  if (client) client->Close();
}

std::string MQTTReporter::DUI() const {
  rt::MutexLock lk(duiMu_);
  return dui_;
}

void MQTTReporter::makeClient() {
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
}

void MQTTReporter::runLoop() {
  if (!MQTTBroker.Tls.Refusal.empty()) {
    // A setting that can only be mended on the station: one line, no retries.
    log::Error("[%s] 服务器连接失败: %s!!", kTag, MQTTBroker.Tls.Refusal);
    noteError("configuration", rt::Error(MQTTBroker.Tls.Refusal));
    ctx.Wait();
    return;
  }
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
          noteError("connect", st.error());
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
          noteError("subscribe", st.error());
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
          noteError("login request", st.error());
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
        noteError("login", rt::Error("no answer to the login request"));
        step = retryOr(Step::Send);
        break;
      }
      case Step::Register: {
        auto st = client->Subscribe(
            rt::Format(kTopicRpcRequestFmt, DUI()),
            [this](const MqttMessage& m) { handleRequest(m.payload); }, ctx,
            MqttClient::Dispatch::ReceivingThread);
        if (ctx.Done()) return false;
        if (st) return true;
        log::Error("[%s] 注册本地RPC方法失败: %v!!", kTag, st.error());
        noteError("RPC subscribe", st.error());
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
    noteError("login", resp.error());
    return;
  }
  // The response topic is shared by every station.
  if (resp->imei != deps_.imei()) return;
  if (!inheritDUI.empty()) {
    if (resp->dui != inheritDUI) {
      log::Error("[%s] 登录失败: 要继承的DUI(%s)与服务器返回的DUI(%s)不匹配!!", kTag, inheritDUI,
                 resp->dui);
      noteError("login", rt::Error("the server's DUI is not the one to inherit"));
      return;
    }
    std::remove((varDir_ + "/inheritDUI.txt").c_str());
  }
  {
    // An answer that arrived on a connection lost since (the handler may have
    // waited for the modem module) must not log a dead session in.
    std::lock_guard session(sessionMu_);
    if (msg.connection != client->Connection()) return;
    // A login sent again after the 5 s wait may be answered twice: the
    // session is logged in once, and its tasks start once.
    if (isLogin.load(std::memory_order_acquire)) {
      log::Debug("[%s] another answer to the login ignored: already logged in as %s", kTag, DUI());
      return;
    }
    {
      rt::MutexLock lk(duiMu_);
      dui_ = resp->dui;
    }
    isLogin.store(true, std::memory_order_release);
  }
  baseapp::status::Set("server.loggedIn", true);
  baseapp::status::Set("server.failedAttempts", 0);
  baseapp::status::Set("server.dui", resp->dui);
  baseapp::status::Stamp("server.since");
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
  if (!was) return;
  log::Warn("[%s] 服务器连接丢失: %v!", kTag, reason);
  baseapp::status::Set("server.loggedIn", false);
  baseapp::status::Add("server.reconnects");
  noteError("connection lost", rt::Error(reason));
}

// On the library's receiving thread: only queues the request.
void MQTTReporter::handleRequest(const std::string& payload) { rpcQueue_->Submit(payload); }

bool ModuleInit() {
  baseapp::control::Handle("photo", controlPhoto, true);
  baseapp::control::Handle("sample", controlSample, true);
  baseapp::control::AddStatus(controlStatus);
  auto r = ModuleInitWith(DefaultDeps());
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

std::unique_ptr<MQTTReporter> ModuleInitWith(Deps deps) {
  if (auto st = loadCfgServers(deps.configDir + "/config.ini"); !st) {
    log::Error("[%s] 加载服务器配置项失败: %v!!", kTag, st.error());
    return nullptr;
  }
  baseapp::status::Set("server.broker", AddressWithoutUserInfo(BrokerURL(MQTTBroker.Address)));
  baseapp::status::Set("server.tls", MQTTBroker.Tls.Enabled);
  baseapp::status::Set("server.user", MQTTBroker.Username);
  baseapp::status::Set("server.loggedIn", false);
  // Never the password.
  baseapp::status::Set("ftp.address", AddressWithoutUserInfo(Img2FtpSvr.Address));
  baseapp::status::Set("ftp.user", Img2FtpSvr.Username);
  baseapp::status::Set("ftp.tls", Img2FtpSvr.Tls.Enabled);
  if (!Img2FtpSvr.Tls.Refusal.empty()) baseapp::status::Set("ftp.refusal", Img2FtpSvr.Tls.Refusal);
  std::string inherit = readInheritDUI(deps.varDir);
  auto r = std::make_unique<MQTTReporter>(deps.varDir, inherit, std::move(deps.collaborators),
                                          deps.timings, deps.stop);
  r->Start();
  return r;
}

}  // namespace reporter

extern "C" int RTU_IsLoginMqServer(void) { return reporter::IsLogin() ? 1 : 0; }
