#include "reporter/rpc.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "air530z/air530z.h"
#include "baseapp/log.h"
#include "baseapp/path.h"
#include "runtime/sys_error.h"
#include "baseapp/ver.h"
#include "mcu_ctrl_board/bridge.h"
#include "reporter/ftpclient.h"
#include "reporter/protocol.h"
#include "reporter/takephoto.h"
#include "reporter/upgrade_pkg.h"
#include "reporter/upgrade_state.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/thread_annotations.h"

namespace reporter {

using namespace std::chrono_literals;
namespace log = baseapp::log;
using rt::json::Json;

namespace {

constexpr const char* kTag = "Reporter";
constexpr auto kDownloadTimeout = 300s;
// Bounds a reboot or an unpacking that hangs, so that a stop of the station
// never waits on it for long.
constexpr auto kCommandTimeout = 10min;
// A command cut short by the process's stop gets this long to end on SIGTERM.
constexpr auto kCommandStopGrace = 1s;

// ---- Maintenance state ----

// Upgrades may overlap; the MCU's maintenance bit stays set until the last of
// them has ended.
class MaintenanceHold {
 public:
  explicit MaintenanceHold(const std::function<void(uint8_t)>& set) : set_(set) {
    rt::MutexLock lk(mu_);
    if (holders_++ == 0 && set_) set_(1);
  }
  ~MaintenanceHold() {
    rt::MutexLock lk(mu_);
    if (--holders_ == 0 && set_) set_(0);
  }
  MaintenanceHold(const MaintenanceHold&) = delete;
  MaintenanceHold& operator=(const MaintenanceHold&) = delete;

 private:
  static inline rt::Mutex mu_;
  static inline int holders_ GUARDED_BY(mu_) = 0;
  const std::function<void(uint8_t)>& set_;
};

// ---- Decoding ----

struct rpcRequest {
  std::string jsonrpc;
  std::string method;
  std::optional<nlohmann::json> params;
  int64_t id = 0;
};

rt::Result<rpcRequest> decodeRequest(std::string_view payload) {
  auto doc = rt::json::Parse(payload);
  if (!doc) return rt::Fail(doc.error());
  rpcRequest req;
  for (auto st : {rt::json::Get(*doc, "jsonrpc", req.jsonrpc),
                  rt::json::Get(*doc, "method", req.method), rt::json::Get(*doc, "id", req.id),
                  rt::json::GetRaw(*doc, "params", req.params)}) {
    if (!st) return rt::Fail(st.error());
  }
  return req;
}

// The request's "params", decoded again from the whole payload.
rt::Result<nlohmann::json> requestParams(std::string_view payload) {
  auto req = decodeRequest(payload);
  if (!req) return rt::Fail(req.error());
  if (!req->params) return rt::Fail("missing params");
  return std::move(*req->params);
}

// A decimal of ASCII digits; too large for a signed 32-bit integer gives its maximum.
int ToInt32(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > kMax) return static_cast<int>(kMax);
  }
  return static_cast<int>(v);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "scheme:" at the start, as URL syntax has it.
bool HasScheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (char c : url.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; `absent` is the code for a part the URL leaves out.
rt::Result<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags,
                                std::optional<CURLUcode> absent) {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(u, part, &text, flags);
  if (absent && rc == *absent) return std::string();
  if (rc != CURLUE_OK) return rt::Fail(curl_url_strerror(rc));
  std::string out = text;
  curl_free(text);
  return out;
}

// ---- Answers ----

using Outcome = std::expected<Json, rpcError>;

Json MapResult(const std::map<std::string, std::string>& members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;  // ascending member names
  return j;
}

std::string EncodeAnswer(int64_t id, const Outcome& outcome) {
  Json resp = Json::object();
  resp["jsonrpc"] = "2.0";
  if (outcome) {
    resp["result"] = *outcome;
  } else {
    resp["error"] = Json::object({{"code", outcome.error().code}, {"message", outcome.error().message}});
  }
  resp["id"] = id;
  return rt::json::Encode(resp);
}

// One request's method, run against the collaborators.
class Method {
 public:
  Method(std::string_view payload, const RpcCollaborators& deps, const RpcSession& session)
      : payload_(payload), deps_(deps), s_(session) {}

  std::optional<Outcome> Run(const std::string& name) {
    if (name == "reboot") return reboot();
    if (name == "takephoto") return takephoto();
    if (name == "upgradeApp") return upgradeApp();
    if (name == "getLocation") return getLocation();
    if (name == "getMCUParams") return getMCUParams();
    if (name == "setMCUParams") return setMCUParams();
    if (name == "getCurrentEnvData") return getCurrentEnvData();
    return std::nullopt;
  }

 private:
  static std::unexpected<rpcError> custom(const rt::Error& e) {
    return std::unexpected(makeCustomError(e));
  }
  static std::unexpected<rpcError> unavailable() {
    return custom(rt::Error("not available on this station"));
  }

  Outcome reboot() {
    if (!deps_.run) return std::unexpected(rpcError{kRpcParseError, "Failed"});
    auto res = deps_.run({"reboot"}, s_.ctx);
    if (res.err) return std::unexpected(rpcError{kRpcParseError, "Failed"});
    return Json("Success");
  }

  Outcome takephoto() {
    if (!deps_.takePhoto) return unavailable();
    auto path = deps_.takePhoto(s_.ctx);
    if (!path) return custom(path.error());
    return MapResult({{"filename", *path}});
  }

  Outcome getLocation() {
    if (!deps_.position) return unavailable();
    auto pos = deps_.position();
    if (!pos) return custom(pos.error());
    return MapResult({{"lat", pos->first}, {"lon", pos->second}});
  }

  Outcome getMCUParams() {
    if (!deps_.mcuParams) return unavailable();
    auto cfg = deps_.mcuParams();
    Json j = Json::object();
    j["version"] = cfg.Version;
    j["ctrlMode"] = std::to_string(cfg.CtrlMode);
    j["lightDuration"] = std::to_string(cfg.LightDuration);
    j["startHour"] = std::to_string(cfg.StartHour);
    j["endHour"] = std::to_string(cfg.EndHour);
    j["takePhotoIntervalMinutes"] = std::to_string(cfg.TakePhotoInterval);
    return j;
  }

  Outcome setMCUParams() {
    auto p = parseMCUParams(payload_);
    if (!p) return custom(p.error());
    mcu_ctrl_board::Config cfg;
    cfg.Version = p->Version;
    cfg.CtrlMode = ToInt32(p->CtrlMode);
    cfg.LightDuration = ToInt32(p->LightDuration);
    cfg.StartHour = ToInt32(p->StartHour);
    cfg.EndHour = ToInt32(p->EndHour);
    cfg.TakePhotoInterval = ToInt32(p->TakePhotoInterval);
    if (!deps_.saveMcuParams) return unavailable();
    if (auto st = deps_.saveMcuParams(cfg); !st) return custom(st.error());
    // The server hears the stored values; the record in effect changes only
    // when the MCU link next reads the file.
    if (s_.startReportMCUParams) s_.startReportMCUParams(cfg);
    return Json("Success");
  }

  Outcome getCurrentEnvData() {
    if (!deps_.requestEnvData) return unavailable();
    if (auto st = deps_.requestEnvData(); !st) return custom(st.error());
    return Json("Success");
  }

  Outcome upgradeApp() {
    auto p = parseUpgradeAppResp(payload_);
    if (!p) return custom(p.error());
    if (!deps_.download) return unavailable();
    // The download is named after the remote file: it must never take the
    // name of a file the station itself keeps in VarDir.
    std::string name = BaseName(p->remotePath);
    if (name == "inheritDUI.txt" || name == "run.json" || name == "aim.jpg" ||
        IsUpgradeFileName(name)) {
      return custom(rt::Errorf("%q is the name of one of the station's own files", name));
    }
    if (HasBidiControl(name)) {
      return custom(rt::Errorf("%q has a bidirectional formatting character", name));
    }
    MaintenanceHold hold(deps_.setMaintenance);

    // A partial file is resumed only for the same package from the same place
    // (no password in it: the note lies in VarDir).
    std::string md5 = p->md5;
    for (char& c : md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string request =
        rt::Format("%s%s%s md5=%s", p->server.Address, p->remotePath.starts_with("/") ? "" : "/",
                   p->remotePath, md5);
    const std::string note = DownloadNotePath(deps_.varDir, name);
    auto local = deps_.download(s_.ctx, p->server, p->remotePath, kDownloadTimeout, request);
    if (!local) return custom(local.error());
    auto sum = fileMD5(*local);
    if (!sum) return custom(sum.error());
    if (!EqualFold(*sum, p->md5)) {
      // The download stays for a look at what arrived, but is never resumed:
      // the next request fetches it whole.
      std::remove(note.c_str());
      return std::unexpected(rpcError{kRpcUpgradeError, rt::Format("MD5校验失败(%s)", *sum)});
    }
    auto st = InstallPackage(*local);
    std::remove(local->c_str());
    std::remove(note.c_str());
    if (!st) {
      log::Error("[%s] 解压升级包失败: %v!!", kTag, st.error());
      return std::unexpected(rpcError{kRpcUpgradeError, "解压升级包失败"});
    }
    return Json("Success");
  }

  // Stages the package, checks it, and swaps it in with the replaced files
  // kept until the new version commits. One package at a time.
  rt::Status InstallPackage(const std::string& local) {
    static std::mutex installMu;
    std::lock_guard lk(installMu);
    UpgradePaths paths{deps_.baseDir, deps_.varDir};
    auto version = StageUpgradePackage(local, paths.Staging(), deps_.baseDir,
                                       deps_.runningProgram, deps_.run, s_.ctx);
    if (!version) return rt::Fail(version.error());
    std::string from(baseapp::Version);
    return InstallStaged(paths, from, version->empty() ? from : *version);
  }

  std::string_view payload_;
  const RpcCollaborators& deps_;
  const RpcSession& s_;
};

// Nothing when the answer comes later (a queued photo's).
std::optional<std::string> Answer(const std::string& payload, const RpcCollaborators& deps,
                                  const RpcSession& session) {
  // No real request comes near the bound; decoding a huge one would cost
  // several times its size in memory.
  if (payload.size() > kMaxRequestBytes) {
    return EncodeAnswer(0, std::unexpected(rpcError{kRpcParseError, "Parse error"}));
  }
  auto req = decodeRequest(payload);
  if (!req) return EncodeAnswer(0, std::unexpected(rpcError{kRpcParseError, "Parse error"}));
  if (req->method == "takephoto" && deps.queuePhoto) {
    const int64_t id = req->id;
    bool queued = deps.queuePhoto([id, session](rt::Result<std::string> path) {
      Outcome o = path ? Outcome(MapResult({{"filename", *path}}))
                       : Outcome(std::unexpected(makeCustomError(path.error())));
      sendAnswer(EncodeAnswer(id, o), session);
    });
    if (queued) return std::nullopt;
    log::Warn("[%s] takephoto request %d answered busy: a photo runs and %d wait already!", kTag,
              id, PhotoPipeline::kRemoteWaiting);
    return EncodeAnswer(id, std::unexpected(makeCustomError(rt::Error("busy"))));
  }
  auto outcome = Method(payload, deps, session).Run(req->method);
  if (!outcome) outcome = std::unexpected(rpcError{kRpcMethodNotFound, "Method not found"});
  return EncodeAnswer(req->id, *outcome);
}

rt::ExecResult RunCommand(const std::vector<std::string>& argv, const rt::Context& ctx) {
  rt::ExecOptions opts;
  opts.timeout = kCommandTimeout;
  opts.ctx = ctx;
  opts.cancelGrace = kCommandStopGrace;
  auto res = rt::Exec(argv, opts);
  std::fwrite(res.out.data(), 1, res.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(res.errOut.data(), 1, res.errOut.size(), stderr);
  return res;
}

}  // namespace

rpcError makeCustomError(const rt::Error& err) {
  return rpcError{kRpcCustomError, rt::Format("Custom error: %v", err)};
}

rt::Result<mcuParams> parseMCUParams(std::string_view payload) {
  auto params = requestParams(payload);
  if (!params) return rt::Fail(params.error());
  mcuParams p;
  for (auto st : {rt::json::Get(*params, "version", p.Version),
                  rt::json::Get(*params, "ctrlMode", p.CtrlMode),
                  rt::json::Get(*params, "lightDuration", p.LightDuration),
                  rt::json::Get(*params, "startHour", p.StartHour),
                  rt::json::Get(*params, "endHour", p.EndHour),
                  rt::json::Get(*params, "takePhotoIntervalMinutes", p.TakePhotoInterval)}) {
    if (!st) return rt::Fail(st.error());
  }
  baseapp::VersionCode code;
  bool valid = static_cast<bool>(code.FromString(p.Version));
  // The MCU frame carries four bytes and one 16-bit number: a value beyond its
  // field would reach the MCU cut, unlike what the file and the server hold.
  const std::pair<const std::string*, int> fields[] = {
      {&p.CtrlMode, 0xff}, {&p.LightDuration, 0xff}, {&p.StartHour, 0xff},
      {&p.EndHour, 0xff},  {&p.TakePhotoInterval, 0xffff},
  };
  for (const auto& [text, max] : fields) {
    valid = valid && isDecimal(*text) && ToInt32(*text) <= max;
  }
  if (!valid) return rt::Fail("invalid params");
  return p;
}

rt::Result<UpgradeParams> parseUpgradeAppResp(std::string_view payload) {
  auto params = requestParams(payload);
  if (!params) return rt::Fail(params.error());
  std::string url;
  UpgradeParams p;
  for (auto st : {rt::json::Get(*params, "url", url), rt::json::Get(*params, "md5", p.md5)}) {
    if (!st) return rt::Fail(st.error());
  }
  if (url.empty()) return rt::Fail("missing url");

  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return rt::Fail("out of memory");
  // Shown without its password: the answer and the log may be read by others.
  auto invalid = [&] { return rt::Fail(rt::Errorf("invalid URL: %s", MaskURLPasswords(url))); };
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    if (!HasScheme(url)) return rt::Fail("unsupported scheme: ");
    return invalid();
  }
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME, 0, CURLUE_NO_SCHEME);
  if (!scheme) return invalid();
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*scheme != "ftp") return rt::Fail(rt::Errorf("unsupported scheme: %s", *scheme));

  auto host = UrlPart(u.get(), CURLUPART_HOST, 0, CURLUE_NO_HOST);
  auto port = UrlPart(u.get(), CURLUPART_PORT, 0, CURLUE_NO_PORT);
  auto user = UrlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE, CURLUE_NO_USER);
  auto pass = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, CURLUE_NO_PASSWORD);
  auto path = UrlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE, std::nullopt);
  if (!host || !port || !user || !pass || !path) return invalid();
  p.server.Address = *host + ":" + (port->empty() ? std::string("21") : *port);
  p.server.Username = std::move(*user);
  p.server.Password = std::move(*pass);

  // The download is named after the path's last element, which must name a file.
  std::string_view last = *path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last.empty() || last == "." || last == "..") return rt::Fail("missing remote file path");
  p.remotePath = std::move(*path);
  return p;
}

rt::Result<std::string> fileMD5(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return rt::Fail(rt::SysError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    return rt::Fail("md5: cannot set up the digest");
  }
  std::vector<char> buf(64 * 1024);
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(md.get(), buf.data(), n) != 1) return rt::Fail("md5: digest failed");
    if (n < buf.size()) {
      if (std::ferror(f.get())) return rt::Fail(rt::SysError("read", path, errno));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return rt::Fail("md5: digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

void execRequest(const std::string& payload, const RpcCollaborators& deps,
                 const RpcSession& session) {
  const bool debug = baseapp::LogEnabled(baseapp::Level::Debug);
  if (debug) {
    log::Debug("[%s] 收到一个RPC请求: %s", kTag,
               payload.size() > kMaxRequestBytes
                   ? rt::Format("(%d bytes, over the %d-byte limit: not shown)", payload.size(),
                                kMaxRequestBytes)
                   : MaskURLPasswords(payload));
  }
  if (auto answer = Answer(payload, deps, session)) sendAnswer(*answer, session);
}

std::string busyAnswer(const std::string& payload) {
  if (payload.size() > kMaxRequestBytes) {
    return EncodeAnswer(0, std::unexpected(rpcError{kRpcParseError, "Parse error"}));
  }
  auto req = decodeRequest(payload);
  if (!req) return EncodeAnswer(0, std::unexpected(rpcError{kRpcParseError, "Parse error"}));
  return EncodeAnswer(req->id, std::unexpected(makeCustomError(rt::Error("busy"))));
}

void sendAnswer(const std::string& answer, const RpcSession& session) {
  const bool debug = baseapp::LogEnabled(baseapp::Level::Debug);
  if (session.ctx.Done()) return;
  auto st = session.publish ? session.publish(answer) : rt::Status(rt::Fail("no session"));
  if (session.ctx.Done()) return;
  if (!st) {
    log::Error("[%s] 发送RPC应答失败: %v!!", kTag, st.error());
  } else if (debug) {
    log::Debug("[%s] 发送RPC应答成功: %s", kTag, MaskURLPasswords(answer));
  }
}

RpcCollaborators DefaultRpcCollaborators() {
  RpcCollaborators c;
  c.run = RunCommand;
  c.takePhoto = [](const rt::Context& ctx) { return TakePhotoAndUpToFtp(ctx); };
  c.download = [](const rt::Context& ctx, const ServerEndpoint& server,
                  const std::string& remotePath, std::chrono::seconds timeout,
                  const std::string& request) {
    // The station's FTP TLS setting covers every FTP login it makes, so that a
    // station set up for TLS never sends an FTP password in the clear.
    ServerEndpoint s = server;
    s.Tls = Img2FtpSvr.Tls;
    FtpParams params;
    params.varDir = baseapp::VarDir;
    params.owner = request;
    params.ownerFile = DownloadNotePath(baseapp::VarDir, BaseName(remotePath));
    return downloadFileFromFtp(ctx, s, remotePath, timeout, params);
  };
  c.position = []() -> rt::Result<std::pair<std::string, std::string>> {
    auto pos = air530z::Get2DPosition();
    if (!pos) return rt::Fail(pos.error());
    return std::make_pair(pos->lat, pos->lon);
  };
  c.mcuParams = [] { return mcu_ctrl_board::CfgParams(); };
  c.saveMcuParams = [](const mcu_ctrl_board::Config& cfg) {
    return mcu_ctrl_board::SaveCfgParams(cfg);
  };
  c.requestEnvData = [] { return mcu_ctrl_board::MCBReqEnvCurData(); };
  c.setMaintenance = [](uint8_t v) { (void)mcu_ctrl_board::MCBSetMNTStateBit(v); };
  c.baseDir = baseapp::BaseDir;
  c.varDir = baseapp::VarDir;
  return c;
}

}  // namespace reporter
