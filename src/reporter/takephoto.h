// The photo pipeline: a request becomes a JPEG in CamImgDir, which is uploaded
// into the station's DUI directory on the FTP server and deleted once it is
// there; photos whose upload failed wait for the catch-up after the next login.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "reporter/ftpclient.h"
#include "reporter/servers_cfg.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/thread_annotations.h"

namespace reporter {

/// What the pipeline needs from the rest of the station. Exists for tests;
/// DefaultPhotoDeps() wires the real modules.
struct PhotoDeps {
  /// One photo of the given type (2: JPEG) into `path`: the camera module.
  std::function<rt::Status(int imgType, const std::string& path, int timeoutSec)> takePhoto;
  /// Camera state bits for the MCU: 1 capturing, 16 uploading, 0 idle (errors ignored).
  std::function<void(uint8_t)> setCamState;
  /// The photo server's settings, read when an upload starts.
  std::function<ServerEndpoint()> ftpServer;
  /// The DUI of the server session's last login, read when an upload starts.
  std::function<std::string()> dui;
  /// Photo requests of the MCU.
  rt::Chan<bool> requests;
  std::string camImgDir;
  std::chrono::seconds photoTimeout{300};
  std::chrono::seconds uploadTimeout{300};
  FtpTimings ftpTimings;
};
/// The camera, the MCU module's state bits and ReqTakePhoCh, Img2FtpSvr and the
/// session's DUI. Call after the MCU module has started.
PhotoDeps DefaultPhotoDeps();

/// Thread-safe: the request loop, remote calls and the catch-up use one pipeline.
class PhotoPipeline {
 public:
  explicit PhotoPipeline(PhotoDeps deps) : deps_(std::move(deps)) {}

  /// Takes one photo and uploads it; the server path on success.
  rt::Result<std::string> TakePhotoAndUpToFtp(const rt::Context& ctx);
  /// The same with the capture giving up after `captureTimeout`.
  rt::Result<std::string> TakePhotoAndUpToFtp(const rt::Context& ctx,
                                              std::chrono::seconds captureTimeout);
  /// Takes one photo into `path` and keeps it there (aiming the camera on site):
  /// nothing is uploaded, and the catch-up does not see it. The capture gives
  /// up after `timeout`.
  rt::Status TakePhotoKeepLocal(const std::string& path, std::chrono::seconds timeout);
  /// Serves photo requests one after the other until ctx ends.
  void LoopTakePhoto(const rt::Context& ctx);

  /// What a remote call's photo hands back once it is over: its server path.
  using PhotoDone = std::function<void(rt::Result<std::string>)>;
  /// Remote calls' photos that may wait behind the one being taken or uploaded.
  static constexpr size_t kRemoteWaiting = 2;
  /// Queues a remote call's photo; ServeRemote takes it when no other photo
  /// runs and calls `done` with the outcome. False at once, and `done` never
  /// called, when kRemoteWaiting photos wait already.
  bool QueueRemote(PhotoDone done);
  /// Serves the queued remote photos one after the other until ctx ends; those
  /// still waiting then get ctx's error.
  void ServeRemote(const rt::Context& ctx);
  /// Uploads the photos left in CamImgDir, oldest first, while `loggedIn` holds
  /// and ctx lasts; deletes each one that went up. Returns how many did.
  int uploadPendingPhotos(const rt::Context& ctx, const std::function<bool()>& loggedIn);

 private:
  rt::Result<std::string> upload(const rt::Context& ctx, const std::string& path);
  // Captures and uploads overlap (a technician's photo, an MCU request, the
  // catch-up), so each counts itself in and out, and the MCU is told 1 while any
  // photo is being taken, else 16 while any is being uploaded, else 0: one that
  // ends or fails never clears the state of another still running.
  void holdCam(int capturing, int uploading);

  const PhotoDeps deps_;
  rt::Mutex camMu_;
  int capturing_ GUARDED_BY(camMu_) = 0;
  int uploading_ GUARDED_BY(camMu_) = 0;
  // One photo at a time, whether the MCU or the server asked for it.
  std::mutex serveMu_;
  rt::Mutex remoteMu_;
  std::deque<PhotoDone> remote_ GUARDED_BY(remoteMu_);
  rt::Chan<rt::Unit> remoteWake_{1};
  rt::Mutex liveMu_;
  // Photos being taken or uploaded right now by TakePhotoAndUpToFtp; the
  // catch-up leaves them alone. A multiset: two requests in one millisecond
  // get the same name, and the one that fails must not unmark the other's.
  std::multiset<std::string> live_ GUARDED_BY(liveMu_);
};

/// The station's pipeline, made with DefaultPhotoDeps() on first use.
PhotoPipeline& Photos();

/// Takes one photo with the station's pipeline and uploads it; the server path on success.
rt::Result<std::string> TakePhotoAndUpToFtp(const rt::Context& ctx);
/// The station's photo-request loop; returns when ctx ends.
void LoopTakePhoto(const rt::Context& ctx);

/// What makes the file at `path` no whole JPEG ("empty", "no start marker",
/// "no end marker", or why it cannot be read); empty when it starts with the
/// JPEG start marker and ends with the end marker. A power cut leaves photos
/// empty or cut short; such a file must never go up as a photo.
std::string PhotoFileProblem(const std::string& path);
/// The suffix a broken photo gets when the catch-up moves it aside in its
/// directory: no longer a ".jpg", it is never offered again and never deleted.
inline constexpr const char* kSetAsideSuffix = ".bad";
/// How many broken photos lie set aside in the top level of `camImgDir`.
int64_t CountSetAsidePhotos(const std::string& camImgDir);

/// The photo file name for local time `t`, such as "2025-03-07_14-05-09.042.jpg".
std::string PhotoFileName(std::chrono::system_clock::time_point t);

}  // namespace reporter
