#include "mvs_takephoto/driver/takephoto.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "MvCameraControl.h"
#include "swapi/swlog.h"
#include "swapi/swmem.h"
#include "swapi/swsignal.h"
#include "swapi/swthrd.h"
#include "swapi/swutil.h"

// A macro, so that __LINE__ is the line of the logging call.
#define TP_LOG(level, ...) sw_log_writeWithLevel(level, __FILE_NAME__, __LINE__, __VA_ARGS__)

namespace {

constexpr char kTag[] = "TakePhoto";
constexpr char kUsbfsLimitFile[] = "/sys/module/usbcore/parameters/usbfs_memory_mb";
constexpr char kLockFileName[] = "takephoto.lock";
// Cast to the signed type of the SDK's return codes, so that FinishStep compares like with like.
constexpr int32_t kNoData = static_cast<int32_t>(MV_E_NODATA);
constexpr uint32_t kGrabWaitMs = 1000;
constexpr int64_t kSettleLimitMs = 180000;
constexpr int kWorkerStopMs = 3000;
constexpr int kWorkerPriority = 50;
constexpr int kWorkerStackSize = 65536;
constexpr uint32_t kJpegQuality = 90;
constexpr uint32_t kInterpolation = 1;
constexpr int kLockAttempts = 10;

// Set once by TakePhotoStop; the capture wait looks at it beside its time-out.
std::atomic<bool> g_stopRequested{false};
// How often a capture wait looks at the stop request.
constexpr int kStopCheckMs = 50;

unsigned Hex(int32_t code) { return static_cast<unsigned>(code); }

// Shared by TakePhoto and its "PhotoProc" worker. The worker writes `result`
// before it gives `done`; TakePhoto reads it only after taking `done`.
struct CaptureCtx {
  void* handle;
  EImgType imgType;
  const char* path;
  uint8_t autoExposure;
  // Monotonic start time, set only when autoExposure is 1; ElapsedMs measures from it.
  int32_t startSec;
  int32_t startNsec;
  // Exposure time of the previous frame; 0 before the first one.
  float prevExposure;
  sw_signal_t* done;
  int32_t result;
};

// A driver-level allocation, released on every way out of the save step (also
// when a cancelled worker unwinds).
struct SwBlock {
  void* p = nullptr;
  SwBlock() = default;
  // Copying is disabled because two owners would free the same block twice.
  SwBlock(const SwBlock&) = delete;
  SwBlock& operator=(const SwBlock&) = delete;
  ~SwBlock() {
    if (p != nullptr) SW_FREE(p);
  }
};

// StatusDir/takephoto.lock, from the directory of the running executable.
bool BuildLockPath(char* out, size_t size) {
  char dir[300] = {};
  if (xGetSelfRunningInfo(dir, nullptr) != 0) return false;
  const size_t n = std::strlen(dir);
  char status[320];
  // Avoids a doubled slash: both "/opt/app" and "/opt/app/" give "/opt/app/status".
  const int s = std::snprintf(status, sizeof status, n > 0 && dir[n - 1] == '/' ? "%s%s" : "%s/%s",
                              dir, "status");
  // snprintf returns the length it needed, so a value at or above the buffer size means a
  // truncated path, which is refused.
  if (s < 0 || static_cast<size_t>(s) >= sizeof status) return false;
  if (!sw_dir_exists(status)) sw_dir_create(status);
  const int w = std::snprintf(out, size, "%s/%s", status, kLockFileName);
  return w > 0 && static_cast<size_t>(w) < size;
}

// Opens and locks the lock file: its descriptor, or -1 / -2. The path must
// still name the locked file: a capture that just ended may have removed it
// after this open, and a lock on a removed file would exclude nobody.
int LockCamera(const char* path) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return TAKEPHOTO_E_LOCK_OPEN;
    // LOCK_NB makes a second capture fail at once instead of queueing behind the running one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return TAKEPHOTO_E_LOCK_BUSY;
    }
    struct stat held {};
    struct stat named {};
    // Device and inode together identify a file. If they differ, or the path is gone, the lock is
    // on a removed file, so the loop opens the path afresh; after ten such rounds the camera is
    // reported busy.
    if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    close(fd);
  }
  return TAKEPHOTO_E_LOCK_BUSY;
}

// The file is removed while still locked, so that nobody can lock it after us
// and then lose it to our removal.
void UnlockCamera(int fd, const char* path) {
  sw_file_delete(path);
  flock(fd, LOCK_UN);
  close(fd);
}

void CopyText(char (&to)[192], const char* from, size_t fromSize) {
  // Leaves room for the terminator whatever the source size: a 64-byte field gives at most 64
  // characters, a field of 192 bytes or more at most 191.
  const size_t n = strnlen(from, fromSize < sizeof to ? fromSize : sizeof to - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// Converts the frame and writes the file: 0 or a code.
int32_t SaveFrame(const CaptureCtx* ctx, const MvFrameOut& frame) {
  if (ctx->handle == nullptr || ctx->path == nullptr || ctx->path[0] == '\0')
    return TAKEPHOTO_E_NO_PATH;
  const char* ext = ctx->imgType == IMG_TYPE_BMP ? ".bmp" : ctx->imgType == IMG_TYPE_JPEG ? ".jpg" : nullptr;
  if (ext == nullptr) return TAKEPHOTO_E_FORMAT;

  MvIntValueEx payload{};
  int32_t rc = MV_CC_GetIntValueEx(ctx->handle, "PayloadSize", &payload);
  if (rc != 0) return rc;
  const uint64_t payloadSize = static_cast<uint64_t>(payload.current) & 0xFFFFFFFFu;
  const uint64_t bufferSize = ctx->imgType == IMG_TYPE_BMP ? payloadSize * 4 : payloadSize;
  // The save record holds the size in 32 bits.
  if (bufferSize > UINT32_MAX) return TAKEPHOTO_E_BUFFER;
  SwBlock buffer;
  buffer.p = SW_MALLOC(static_cast<size_t>(bufferSize));
  if (buffer.p == nullptr) return TAKEPHOTO_E_BUFFER;

  MvSaveImageParam save;
  std::memset(&save, 0, sizeof save);
  save.data = frame.buffer;
  save.dataLen = frame.info.frameLen;
  save.pixelType = frame.info.pixelType;
  save.width = frame.info.width;
  save.height = frame.info.height;
  save.imageBuffer = static_cast<unsigned char*>(buffer.p);
  save.bufferSize = static_cast<uint32_t>(bufferSize);
  save.imageType = ctx->imgType;
  save.jpegQuality = kJpegQuality;
  save.interpolation = kInterpolation;
  rc = MV_CC_SaveImageEx3(ctx->handle, &save);
  if (rc != 0) return rc;
  // Never trust a length beyond the buffer the SDK was given.
  if (save.imageLen > save.bufferSize) return TAKEPHOTO_E_WRITE;

  const char* fileName = ctx->path;
  SwBlock name;
  if (xstrcasestr(ctx->path, "right", ext) == nullptr) {
    const size_t size = std::strlen(ctx->path) + 5;
    name.p = SW_MALLOC(size);
    if (name.p == nullptr) return TAKEPHOTO_E_NAME;
    std::snprintf(static_cast<char*>(name.p), size, "%s%s", ctx->path, ext);
    fileName = static_cast<const char*>(name.p);
  }

  // The photo counts as taken only once it is on the disk whole: a power cut
  // right after must leave the whole photo or none, never an empty file that
  // the catch-up would upload.
  const int written = sw_file_updateDurably(fileName, save.imageBuffer, static_cast<int>(save.imageLen));
  return written == static_cast<int>(save.imageLen) ? 0 : TAKEPHOTO_E_WRITE;
}

// Hands the step's result to TakePhoto, except the SDK's no-data code, after
// which the worker runs the step again in 1 ms with the context unchanged.
int32_t FinishStep(CaptureCtx* ctx, int32_t rc) {
  // No result is stored and no signal given here, so if frames keep failing to arrive, it is the
  // wait in Capture that ends the attempt.
  if (rc == kNoData) return 1;
  ctx->result = rc;
  // From here on Capture may go on to stop the worker and leave the stack frame that holds ctx, so
  // ctx must not be used after this call.
  sw_signal_give(ctx->done);
  return -1;
}

int64_t ElapsedMs(const CaptureCtx* ctx) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond difference may be negative and then corrects the seconds: from 10 s 900 ms to
  // 12 s 100 ms it is 2000 - 800 = 1200 ms.
  return (static_cast<int64_t>(now.tv_sec) - ctx->startSec) * 1000 +
         (static_cast<int64_t>(now.tv_nsec) - ctx->startNsec) / 1000000;
}

// The "PhotoProc" worker's step: trigger, grab, wait for the exposure to
// settle, save.
int32_t CaptureStep(void* arg, int32_t /*unused*/) {
  auto* ctx = static_cast<CaptureCtx*>(arg);
  // The camera is in software trigger mode, so each pass has to request its own frame before
  // grabbing.
  int32_t rc = MV_CC_SetCommandValue(ctx->handle, "TriggerSoftware");
  if (rc != 0) return FinishStep(ctx, rc);

  MvFrameOut frame;
  std::memset(&frame, 0, sizeof frame);
  rc = MV_CC_GetImageBuffer(ctx->handle, &frame, kGrabWaitMs);
  if (rc != 0) return FinishStep(ctx, rc);
  TP_LOG(SW_LOG_DEBUG,
         "[%s] +++GetOneFrame+++, Width[%d], Height[%d], FrameNum[%d], FrameLen[%d], PixelType[0x%08X]",
         kTag, static_cast<int>(frame.info.width), static_cast<int>(frame.info.height),
         static_cast<int>(frame.info.frameNum), static_cast<int>(frame.info.frameLen),
         static_cast<unsigned>(frame.info.pixelType));

  if (ctx->autoExposure) {
    float exposure = 0.0f;
    MvFloatValue value{};
    if (MV_CC_GetExposureTime(ctx->handle, &value) == 0) exposure = value.current;
    const int64_t elapsed = ElapsedMs(ctx);
    TP_LOG(SW_LOG_DEBUG, "[%s] +++GetOneFrame+++, 等待曝光完成, ExposureTime = %.2fus, ElapsedTime = %ldms",
           kTag, static_cast<double>(exposure), static_cast<long>(elapsed));
    // Two successive frames with the same exposure time count as settled. Readings of 8000, 12000
    // and 12000 discard the first two frames and save the third. After 180 s the current frame is
    // saved even if the exposure still moves, provided the caller's timeout has not ended the
    // capture earlier.
    if (elapsed < kSettleLimitMs && exposure != ctx->prevExposure) {
      // The frame goes back to the SDK before the next pass grabs another one.
      MV_CC_FreeImageBuffer(ctx->handle, &frame);
      ctx->prevExposure = exposure;
      // Next frame at once; between frames the worker can still be stopped.
      return 0;
    }
  }

  // SaveFrame reads the pixels straight from the SDK's buffer, so the buffer is released only
  // afterwards, whether or not saving worked.
  rc = SaveFrame(ctx, frame);
  MV_CC_FreeImageBuffer(ctx->handle, &frame);
  return FinishStep(ctx, rc);
}

// Steps 3 to 12 of a capture; the caller cleans up the handle and the SDK.
int32_t Capture(EImgType imgType, const char* path, int32_t timeoutSec, SPhotoInfo& photo, void*& handle) {
  int32_t rc = MV_CC_Initialize();
  if (rc != 0) {
    TP_LOG(SW_LOG_ERROR, "[%s] 相机SDK初始化失败, errCode=0x%x!!", kTag, Hex(rc));
    return rc;
  }

  MvDeviceList list;
  std::memset(&list, 0, sizeof list);
  rc = MV_CC_EnumDevices(MV_TLAYER_USB, &list);
  if (rc != 0) {
    TP_LOG(SW_LOG_ERROR, "[%s] USB口枚举相机失败, errCode=0x%x!!", kTag, Hex(rc));
    return rc;
  }
  if (list.deviceNum != 1) {
    TP_LOG(SW_LOG_ERROR, "[%s] USB口相机数量错误, deviceNum=%u!!", kTag, list.deviceNum);
    return TAKEPHOTO_E_CAMERA_COUNT;
  }
  const MvDeviceInfo* device = list.devices[0];
  if (device == nullptr) {
    TP_LOG(SW_LOG_ERROR,
           "[%s] unexpected internal error, unable to obtain detailed information about the "
           "industrial camera!!",
           kTag);
    return TAKEPHOTO_E_DEVICE_INFO;
  }
  CopyText(photo.camModelName, device->usb3.modelName, sizeof device->usb3.modelName);
  CopyText(photo.camSerialNum, device->usb3.serialNumber, sizeof device->usb3.serialNumber);

  rc = MV_CC_CreateHandleWithoutLog(&handle, device);
  if (rc != 0) handle = nullptr;
  if (rc == 0) rc = MV_CC_OpenDevice(handle, MV_ACCESS_EXCLUSIVE, 0);
  if (rc == 0) rc = MV_USB_SetTransferWays(handle, 1);
  if (rc != 0) {
    TP_LOG(SW_LOG_ERROR, "[%s] USB口相机打开失败, errCode=0x%x!!", kTag, Hex(rc));
    return rc;
  }

  rc = MV_CC_SetEnumValue(handle, "TriggerMode", MV_TRIGGER_MODE_ON);
  if (rc == 0) rc = MV_CC_SetEnumValue(handle, "TriggerSource", MV_TRIGGER_SOURCE_SOFTWARE);
  if (rc != 0) {
    TP_LOG(SW_LOG_ERROR, "[%s] USB口相机设置失败, errCode=0x%x!!", kTag, Hex(rc));
    return rc;
  }

  CaptureCtx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  MvEnumValue mode;
  std::memset(&mode, 0, sizeof mode);
  rc = MV_CC_GetExposureAutoMode(handle, &mode);
  if (rc != 0) {
    TP_LOG(SW_LOG_ERROR, "[%s] 获取-曝光模式失败, errCode=0x%x!!", kTag, Hex(rc));
    return rc;
  }
  if (mode.current != MV_EXPOSURE_AUTO_OFF) {
    ctx.autoExposure = 1;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    ctx.startSec = static_cast<int32_t>(start.tv_sec);
    ctx.startNsec = static_cast<int32_t>(start.tv_nsec);
  }

  rc = MV_CC_StartGrabbing(handle);
  if (rc != 0) {
    TP_LOG(SW_LOG_ERROR, "[%s] USB口相机取流失败, errCode=0x%x!!", kTag, Hex(rc));
    return rc;
  }

  ctx.handle = handle;
  ctx.imgType = imgType;
  ctx.path = path;
  ctx.done = sw_signal_create();
  if (ctx.done == nullptr) {
    TP_LOG(SW_LOG_ERROR, "[%s] SIG信号量创建失败!!", kTag);
    return TAKEPHOTO_E_SIGNAL;
  }
  sw_thrd_t* worker = sw_thrd_create("PhotoProc", kWorkerPriority, kWorkerStackSize, CaptureStep, &ctx, 0);
  if (worker == nullptr) {
    sw_signal_destroy(ctx.done);
    TP_LOG(SW_LOG_ERROR, "[%s] 拍照线程-创建失败!!", kTag);
    return TAKEPHOTO_E_THREAD;
  }
  sw_thrd_resume(worker);

  // Waited in slices, so that a stop request ends the wait as the time-out would.
  int64_t leftMs = static_cast<int64_t>(timeoutSec < 0 ? 0 : timeoutSec) * 1000;
  int32_t waitRc = TAKEPHOTO_E_TIMEOUT;
  while (true) {
    if (g_stopRequested.load()) {
      waitRc = TAKEPHOTO_E_STOPPED;
      break;
    }
    const int slice = static_cast<int>(leftMs < kStopCheckMs ? leftMs : kStopCheckMs);
    if (sw_signal_wait(ctx.done, slice) == 0) {
      waitRc = 0;
      break;
    }
    leftMs -= slice;
    if (leftMs <= 0) break;
  }
  if (waitRc != 0) {
    if (waitRc == TAKEPHOTO_E_TIMEOUT) {
      TP_LOG(SW_LOG_ERROR, "[%s] 拍照过程-等待超时!!", kTag);
    } else {
      TP_LOG(SW_LOG_WARN, "[%s] 拍照过程-程序退出, 拍照中止!!", kTag);
    }
    sw_thrd_destroy(worker, kWorkerStopMs);
    sw_signal_destroy(ctx.done);
    return waitRc;
  }
  rc = ctx.result;
  sw_thrd_destroy(worker, kWorkerStopMs);
  sw_signal_destroy(ctx.done);
  if (rc != 0) return rc;

  MvFloatValue exposure{};
  photo.imgExposureTime = MV_CC_GetFloatValue(handle, "ExposureTime", &exposure) == 0 ? exposure.current : 0.0f;
  return 0;
}

}  // namespace

extern "C" {

void TakePhotoStop(void) { g_stopRequested.store(true); }

int32_t TakePhoto(EImgType imgType, const char* path, int32_t timeoutSec, SPhotoInfo* info) {
  if (g_stopRequested.load()) return TAKEPHOTO_E_STOPPED;
  char lockPath[400];
  if (!BuildLockPath(lockPath, sizeof lockPath)) return TAKEPHOTO_E_LOCK_OPEN;
  const int fd = LockCamera(lockPath);
  if (fd < 0) return fd;

  SPhotoInfo photo;
  std::memset(&photo, 0, sizeof photo);
  void* handle = nullptr;
  const int32_t rc = Capture(imgType, path, timeoutSec, photo, handle);
  if (handle != nullptr) {
    MV_CC_StopGrabbing(handle);
    MV_CC_CloseDevice(handle);
    MV_CC_DestroyHandle(handle);
  }
  MV_CC_Finalize();
  UnlockCamera(fd, lockPath);
  if (rc == 0 && info != nullptr) *info = photo;
  return rc;
}

// Reads the number at the start of the file's first line: "16\n" gives 16. A null path, an
// unreadable or empty file, or a line without a leading number gives -1.
int32_t GetSysUsbfsMemCurrentSizeAt(const char* path) {
  if (path == nullptr) return -1;
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  char line[192];
  const char* got = std::fgets(line, sizeof line, f);
  std::fclose(f);
  if (got == nullptr) return -1;
  // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(line, &end, 10);
  if (end == line) return -1;
  // Beyond 32 bits the limit is simply very large (or very small).
  if (value > INT32_MAX || (errno == ERANGE && value > 0)) return INT32_MAX;
  if (value < INT32_MIN || (errno == ERANGE && value < 0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A negative size is refused before the file is touched. The longest text, "2147483647\n", takes
// 12 bytes with its terminator and fits the buffer; anything but a complete write returns -1.
int32_t SetSysUsbfsMemSizeAt(const char* path, int32_t sizeMb) {
  if (path == nullptr || sizeMb < 0) return -1;
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d\n", sizeMb);
  return sw_file_update(path, "w", text, n) == n ? 0 : -1;
}

int32_t GetSysUsbfsMemCurrentSize(void) { return GetSysUsbfsMemCurrentSizeAt(kUsbfsLimitFile); }

int32_t SetSysUsbfsMemSize(int32_t sizeMb) { return SetSysUsbfsMemSizeAt(kUsbfsLimitFile, sizeMb); }

// Counts by enumeration alone, without opening a camera or taking the capture lock. On failure the
// SDK's code is returned in place of the count.
int32_t GetUsbCameraCount(void) {
  int32_t rc = MV_CC_Initialize();
  if (rc != 0) {
    TP_LOG(SW_LOG_ERROR, "[%s] 相机SDK初始化失败, errCode=0x%x!!", kTag, Hex(rc));
    MV_CC_Finalize();
    return rc;
  }
  MvDeviceList list;
  std::memset(&list, 0, sizeof list);
  rc = MV_CC_EnumDevices(MV_TLAYER_USB, &list);
  if (rc != 0) {
    TP_LOG(SW_LOG_ERROR, "[%s] USB口枚举相机失败, errCode=0x%x!!", kTag, Hex(rc));
    MV_CC_Finalize();
    return rc;
  }
  MV_CC_Finalize();
  // The cap keeps a huge unsigned count from turning negative and looking like an error code.
  return list.deviceNum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(list.deviceNum);
}

}  // extern "C"
