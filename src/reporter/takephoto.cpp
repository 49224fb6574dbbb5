#include "reporter/takephoto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "baseapp/log.h"
#include "baseapp/path.h"
#include "baseapp/status.h"
#include "mcu_ctrl_board/board.h"
#include "mcu_ctrl_board/bridge.h"
#include "mvs_takephoto/takephoto.h"
#include "reporter/reporter.h"
#include "reporter/rpc.h"
#include "runtime/file.h"
#include "runtime/format.h"

namespace reporter {

namespace log = baseapp::log;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTag = "Reporter";

// Every photo upload holds it, so the server sees one photo upload at a time.
std::mutex g_photoUploadMu;

// The steady clock keeps the logged durations right when the wall clock is adjusted.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Depth first, the entries of each directory in ascending name order; entries
// that cannot be read are passed over. `visit` returns false to stop the walk.
bool Walk(const fs::path& dir, const std::function<bool(const fs::path&)>& visit) {
  std::error_code ec;
  // The entries are collected before any visit because the visitor may delete files, which must
  // not disturb a running directory iterator.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const auto& p : entries) {
    // The link itself is examined, not its target, so a link to a directory is not descended into
    // and cannot cause an endless walk.
    auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      if (!Walk(p, visit)) return false;
      continue;
    }
    if (!visit(p)) return false;
  }
  return true;
}

}  // namespace

std::string PhotoFileName(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // duration_cast truncates toward zero: -1500 ms gives -1 s and a remainder of -500 ms, which the
  // correction below turns into -2 s and 500 ms.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  if (millis < 0) {  // before 1970: floor, not truncate
    millis += 1000;
    --tt;
  }
  tm lt{};
  localtime_r(&tt, &lt);
  return rt::Format("%04d-%02d-%02d_%02d-%02d-%02d.%03d.jpg", lt.tm_year + 1900, lt.tm_mon + 1,
                    lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, millis);
}

std::string PhotoFileProblem(const std::string& path) {
  auto fd = rt::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error().Message();
  struct stat st{};
  if (::fstat(fd->Get(), &st) != 0) return "cannot read its size";
  if (st.st_size == 0) return "empty";
  // Only the two ends are read: a photo may be megabytes.
  unsigned char head[2] = {0, 0}, tail[2] = {0, 0};
  if (st.st_size < 4 || ::pread(fd->Get(), head, 2, 0) != 2) return "no start marker";
  if (head[0] != 0xFF || head[1] != 0xD8) return "no start marker";
  if (::pread(fd->Get(), tail, 2, st.st_size - 2) != 2 || tail[0] != 0xFF || tail[1] != 0xD9)
    return "no end marker";
  return "";
}

int64_t CountSetAsidePhotos(const std::string& camImgDir) {
  int64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(camImgDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(std::string(".jpg") + kSetAsideSuffix)) ++n;
  return n;
}

namespace {

// The outcome of the last upload, for a technician's status.
void noteUpload(const rt::Status& st, const std::string& path) {
  baseapp::status::Set("photos.lastUpload",
                       st ? "ok: " + path : "failed: " + MaskURLPasswords(st.error().Message()));
  baseapp::status::Stamp("photos.lastUploadAt");
}

}  // namespace

// Server and DUI are fetched anew for each upload, so a value that changes between two photos is
// picked up.
rt::Result<std::string> PhotoPipeline::upload(const rt::Context& ctx, const std::string& path) {
  return uploadFileToFtp(ctx, path, deps_.ftpServer(), deps_.uploadTimeout,
                         FtpParams{deps_.dui(), baseapp::VarDir, deps_.ftpTimings});
}

void PhotoPipeline::holdCam(int capturing, int uploading) {
  rt::MutexLock lk(camMu_);
  capturing_ += capturing;
  uploading_ += uploading;
  // Under the lock, so the MCU's word ends with the state of the last count.
  deps_.setCamState(capturing_ > 0 ? 1 : uploading_ > 0 ? 16 : 0);
}

rt::Result<std::string> PhotoPipeline::TakePhotoAndUpToFtp(const rt::Context& ctx) {
  return TakePhotoAndUpToFtp(ctx, deps_.photoTimeout);
}

rt::Result<std::string> PhotoPipeline::TakePhotoAndUpToFtp(const rt::Context& ctx,
                                                           std::chrono::seconds captureTimeout) {
  holdCam(1, 0);
  log::Info("[%s] 拍照中, 稍后...", kTag);
  auto start = Clock::now();
  std::string path = deps_.camImgDir + "/" + PhotoFileName(std::chrono::system_clock::now());
  {
    rt::MutexLock lk(liveMu_);
    live_.insert(path);
  }
  struct Release {
    PhotoPipeline* p;
    const std::string& path;
    ~Release() {
      rt::MutexLock lk(p->liveMu_);
      p->live_.erase(p->live_.find(path));
    }
  } release{this, path};

  auto shot =
      deps_.takePhoto(mvs_takephoto::kImgTypeJpeg, path, static_cast<int>(captureTimeout.count()));
  if (!shot) {
    log::Error("[%s] 拍照失败: %v!!", kTag, shot.error());
    holdCam(-1, 0);
    return rt::Fail(shot.error());
  }
  log::Info("[%s] 拍照完成, 输出到本地文件: %q, 用时: %d毫秒", kTag, path, MillisSince(start));

  rt::Result<std::string> result;
  {
    std::lock_guard lk(g_photoUploadMu);
    holdCam(-1, 1);
    auto upStart = Clock::now();
    log::Info("[%s] 正在上传照片文件%q到服务器...", kTag, path);
    result = upload(ctx, path);
    noteUpload(result ? rt::Ok() : rt::Fail(result.error()), result ? *result : path);
    if (!result) {
      log::Error("[%s] 照片文件%q上传失败: %v!!", kTag, path, result.error());
    } else {
      std::remove(path.c_str());
      log::Info("[%s] 照片文件上传成功, 用时: %d毫秒, 本地文件: %q已删除", kTag,
                MillisSince(upStart), path);
    }
  }
  holdCam(0, -1);
  return result;
}

rt::Status PhotoPipeline::TakePhotoKeepLocal(const std::string& path,
                                             std::chrono::seconds timeout) {
  holdCam(1, 0);
  auto shot = deps_.takePhoto(mvs_takephoto::kImgTypeJpeg, path, static_cast<int>(timeout.count()));
  holdCam(-1, 0);
  return shot;
}

void PhotoPipeline::LoopTakePhoto(const rt::Context& ctx) {
  while (true) {
    auto request = deps_.requests.Recv(ctx);
    if (!request) {
      // A closed channel brings no more requests; wait for the end.
      if (!ctx.Done()) ctx.Wait();
      return;
    }
    std::lock_guard one(serveMu_);
    (void)TakePhotoAndUpToFtp(ctx);
  }
}

bool PhotoPipeline::QueueRemote(PhotoDone done) {
  {
    rt::MutexLock lk(remoteMu_);
    if (remote_.size() >= kRemoteWaiting) return false;
    remote_.push_back(std::move(done));
  }
  remoteWake_.PutDropOldest(rt::Unit{});
  return true;
}

void PhotoPipeline::ServeRemote(const rt::Context& ctx) {
  while (remoteWake_.Recv(ctx)) {
    while (!ctx.Done()) {
      // The request stays in the queue, and counts as waiting, until its photo starts.
      std::unique_lock one(serveMu_);
      PhotoDone done;
      {
        rt::MutexLock lk(remoteMu_);
        if (remote_.empty()) break;
        done = std::move(remote_.front());
        remote_.pop_front();
      }
      auto result = TakePhotoAndUpToFtp(ctx);
      one.unlock();
      done(std::move(result));
    }
  }
  std::deque<PhotoDone> left;
  {
    rt::MutexLock lk(remoteMu_);
    left.swap(remote_);
  }
  for (auto& done : left) done(rt::Fail(*ctx.Err()));
}

int PhotoPipeline::uploadPendingPhotos(const rt::Context& ctx,
                                       const std::function<bool()>& loggedIn) {
  log::Info("[%s] 拍照补录上传任务开始", kTag);
  int count = 0;
  Walk(deps_.camImgDir, [&](const fs::path& p) {
    // The extension is what follows the last point of the name, dot files too.
    std::string name = p.filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".jpg") != 0) return true;
    if (!loggedIn() || ctx.Done()) return false;
    std::string path = p.string();
    {
      rt::MutexLock lk(liveMu_);
      if (live_.count(path) != 0) return true;
    }
    // A photo cut off by a power cut (empty, or without its end) would go up
    // short and be deleted as if uploaded: it is set aside for a look instead.
    if (std::string problem = PhotoFileProblem(path); !problem.empty()) {
      const std::string aside = path + kSetAsideSuffix;
      if (std::rename(path.c_str(), aside.c_str()) == 0)
        log::Warn("[%s] photo file %q is no whole JPEG (%s): not uploaded, set aside as %q!", kTag,
                  path, problem, aside);
      else
        log::Warn("[%s] photo file %q is no whole JPEG (%s): not uploaded!", kTag, path, problem);
      return true;
    }
    std::lock_guard lk(g_photoUploadMu);
    holdCam(0, 1);
    auto up = upload(ctx, path);
    noteUpload(up ? rt::Ok() : rt::Fail(up.error()), up ? *up : path);
    if (up) {
      log::Info("[%s] 拍照补录上传成功, 本地文件: %q已删除", kTag, path);
      std::remove(path.c_str());
      ++count;
    }
    holdCam(0, -1);
    return true;
  });
  log::Info("[%s] 拍照补录上传任务结束, 本次共上传%d张照片", kTag, count);
  return count;
}

PhotoDeps DefaultPhotoDeps() {
  PhotoDeps d;
  d.takePhoto = [](int imgType, const std::string& path, int timeoutSec) -> rt::Status {
    auto info = mvs_takephoto::TakePhoto(imgType, path, timeoutSec);
    if (!info) return rt::Fail(info.error());
    return rt::Ok();
  };
  d.setCamState = [](uint8_t v) { (void)mcu_ctrl_board::MCBSetCamStateBit(v); };
  // Copies the global at each upload, so the configuration must be loaded before the first upload,
  // not before the pipeline is built.
  d.ftpServer = [] { return Img2FtpSvr; };
  d.dui = [] { return SessionDUI(); };
  // Read once, here: a board that is created later does not reach this pipeline's request channel.
  if (auto* board = mcu_ctrl_board::Board) d.requests = board->ReqTakePhoCh;
  d.camImgDir = baseapp::CamImgDir;
  return d;
}

PhotoPipeline& Photos() {
  // Built on the first call, even with several threads calling, and then shared, so live_ covers
  // every caller.
  static PhotoPipeline pipeline(DefaultPhotoDeps());
  return pipeline;
}

rt::Result<std::string> TakePhotoAndUpToFtp(const rt::Context& ctx) {
  return Photos().TakePhotoAndUpToFtp(ctx);
}

void LoopTakePhoto(const rt::Context& ctx) { Photos().LoopTakePhoto(ctx); }

}  // namespace reporter
