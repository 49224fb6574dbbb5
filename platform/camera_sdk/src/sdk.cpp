// The stand-in camera SDK: simulated USB cameras behind the calls of
// MvCameraControl.h, as the scenario file describes them.
//
// One lock guards all state; no call sleeps while holding it, so a capture
// worker cancelled in the middle of a call leaves the stand-in usable. Calls
// that release something (stop, close, destroy, finalise) do their work even
// when the scenario makes them fail, as their results are ignored by callers.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MvCameraControl.h"
#include "camera_sim.h"
#include "encode.h"
#include "pattern.h"
#include "scenario.h"

namespace {

using camsim::Exposure;
using camsim::Scenario;

// The interface returns int, so codes with the top bit set come out negative: 0x8000000B becomes
// -2147483637. The bits are unchanged, and 0 stays 0.
int Code(uint32_t code) { return static_cast<int>(code); }

// State of one camera handle, created by MV_CC_CreateHandleWithoutLog and freed by
// MV_CC_DestroyHandle. The calls keep grabbing true only while open is true. It is read and
// changed under g_mu.
struct Handle {
  int device = 0;
  bool open = false;
  bool grabbing = false;
  bool triggerOn = false;
  uint32_t triggerSource = 0;
  // Software triggers accepted but not yet turned into a frame; MV_CC_GetImageBuffer consumes one
  // per frame.
  int pendingTriggers = 0;
  uint32_t frameNum = 0;  // frames delivered since the stream started
  float exposure = 0;     // of the last frame
  // Frames the caller has not given back, keyed by their pixel address. The vectors own the
  // memory, so a buffer stays valid until it is freed or the handle is destroyed.
  std::map<unsigned char*, std::vector<unsigned char>> lent;
};

// One SDK session: from the first initialise to the last finalise.
struct Session {
  Scenario sc;
  // Successful initialise calls not yet matched by a finalise. Zero means no session is running,
  // and calls that need one are refused.
  int depth = 0;
  unsigned number = 0;
  bool anyHandle = false;
  // Counts deliveries over all handles of the session, while Handle::frameNum restarts with each
  // stream.
  unsigned frames = 0;
  std::string failure;  // the first call that failed, with its code
  std::string photo;    // what the last successful save produced
  // Device records handed out by enumeration; valid until the session ends.
  std::vector<std::unique_ptr<MvDeviceInfo[]>> records;
};

// The helpers below that touch g_session do not lock; they expect the caller to hold this. The
// mutex is not recursive, so locking in them would deadlock.
std::mutex g_mu;
Session g_session;
// The handles that exist now. A pointer from a caller is looked up here before it is dereferenced,
// so a destroyed handle is answered with MV_E_BAD_HANDLE.
std::set<Handle*> g_handles;
MvSimStats g_stats;
unsigned g_sessionCount = 0;
uint32_t g_frameCounter = 0;  // drawn into the frames; counts for the process

std::string Hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%" PRIx32, code);
  return text;
}

// The first camera keeps the plain serial; index 1 becomes "SC00000001-2" with the default.
// MV_CC_CreateHandleWithoutLog compares against the same text to get from a record back to an
// index, so the format must be the same for both.
std::string SerialOf(const Scenario& sc, int device) {
  if (device == 0) return sc.serial;
  return sc.serial + "-" + std::to_string(device + 1);
}

// Appends one line to the scenario's events file, if it names one.
void EventLine(const std::string& text) {
  const std::string& path = g_session.sc.events;
  if (path.empty()) return;
  // O_APPEND puts each write at the current end of the file, and the line goes out in a single
  // write, so processes sharing the file do not overwrite each other. A file that cannot be opened
  // loses the line without affecting the SDK call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string line = std::string(stamp) + " " + text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The code the scenario makes `call` fail with, or 0. Caller holds g_mu.
uint32_t Injected(const char* call) {
  auto it = g_session.sc.fail.find(call);
  if (it == g_session.sc.fail.end()) return 0;
  // Only the first failure is kept for the session's summary, since later ones are often its
  // consequence.
  if (g_session.failure.empty()) g_session.failure = std::string(call) + " failed (" + Hex(it->second) + ")";
  return it->second;
}

// Common entry checks of the calls that take a handle. Caller holds g_mu.
// 0 when the call may go on.
uint32_t Check(void* handle, const char* call) {
  // Session first, then handle, then the scenario's failure, so a real misuse is reported ahead of
  // an injected code.
  if (g_session.depth == 0) return MV_E_NOT_INITIALISED;
  if (handle == nullptr || g_handles.count(static_cast<Handle*>(handle)) == 0)
    return MV_E_BAD_HANDLE;
  return Injected(call);
}

// Exposure in microseconds for frame k of a stream; k is 0 before the first frame.
float ExposureOfFrame(const Scenario& sc, uint32_t k) {
  switch (sc.exposure) {
    case Exposure::Manual:
      return sc.exposureUs;
    case Exposure::Auto:
      if (k >= static_cast<uint32_t>(sc.settleFrames)) return sc.exposureUs;
      // Falls by 1500 a frame to the final value: with the defaults 16500 before the first frame,
      // then 15000, 13500, and 12000 from frame 3 on.
      return sc.exposureUs + static_cast<float>(static_cast<uint32_t>(sc.settleFrames) - k) * 1500.0f;
    case Exposure::Unsettled:
      // Never comes to rest: the first term cycles every 7 frames and the second keeps growing.
      // From a base of 12000, frame 1 gives 12251, frame 6 gives 13506 and frame 7 gives 12007.
      return sc.exposureUs + static_cast<float>(k % 7) * 250.0f + static_cast<float>(k);
  }
  return sc.exposureUs;
}

// Callers must have released g_mu before this.
void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Writes the one-line summary of the session. The order of the cases is their priority: a saved
// photo hides any failure, and a failure hides the counts. Results such as MV_E_NODATA are not
// recorded as failures and end up in the last case.
void EndSession() {
  std::string text;
  if (!g_session.photo.empty())
    text = "photo " + g_session.photo;
  else if (!g_session.failure.empty())
    text = "no photo: " + g_session.failure;
  else if (!g_session.anyHandle)
    text = "enumerated " + std::to_string(g_session.sc.cameras) +
           (g_session.sc.cameras == 1 ? " camera" : " cameras");
  else
    text = "no photo after " + std::to_string(g_session.frames) + " frame(s)";
  EventLine("camera session " + std::to_string(g_session.number) + ": " + text);
  // From here on, device pointers the caller still holds from an enumeration are invalid.
  g_session.records.clear();
}

}  // namespace

extern "C" {

int MV_CC_Initialize(void) {
  // Read before taking the lock, so file access does not hold up other threads. A nested
  // initialise reads it too but drops the result, so the scenario stays fixed for the whole
  // session.
  Scenario sc = camsim::LoadScenario();
  std::lock_guard lk(g_mu);
  ++g_stats.initCalls;
  if (g_session.depth == 0) {
    // Must come before Injected and EventLine, as both look at the scenario stored in g_session.
    g_session = Session{};
    g_session.sc = std::move(sc);
    g_session.number = ++g_sessionCount;
    for (const auto& p : g_session.sc.problems) EventLine("camera scenario: line not understood: " + p);
  }
  if (uint32_t code = Injected("MV_CC_Initialize")) {
    // The depth stays 0, so no finalise will end this session; its summary is written here
    // instead.
    if (g_session.depth == 0) EventLine("camera session " + std::to_string(g_session.number) + ": no photo: " + g_session.failure);
    return Code(code);
  }
  ++g_session.depth;
  g_stats.sessions = g_session.depth;
  if (g_stats.sessions > g_stats.maxSessions) g_stats.maxSessions = g_stats.sessions;
  return MV_OK;
}

int MV_CC_Finalize(void) {
  std::lock_guard lk(g_mu);
  ++g_stats.finalizeCalls;
  if (g_session.depth == 0) return Code(MV_E_NOT_INITIALISED);
  // Asked before the session ends, so that this failure can still appear in the summary EndSession
  // writes.
  const uint32_t code = Injected("MV_CC_Finalize");
  // Only the last finalise ends the session. Handles are not touched and can still be destroyed
  // afterwards.
  if (--g_session.depth == 0) EndSession();
  g_stats.sessions = g_session.depth;
  return Code(code);
}

int MV_CC_EnumDevices(uint32_t tlayerMask, MvDeviceList* list) {
  std::lock_guard lk(g_mu);
  ++g_stats.enumCalls;
  if (g_session.depth == 0) return Code(MV_E_NOT_INITIALISED);
  if (list == nullptr) return Code(MV_E_BAD_ARGUMENT);
  if (uint32_t code = Injected("MV_CC_EnumDevices")) return Code(code);
  std::memset(list, 0, sizeof *list);
  // Asking only for other transport layers is a success with an empty list.
  if ((tlayerMask & MV_TLAYER_USB) == 0) return MV_OK;
  const Scenario& sc = g_session.sc;
  const int n = sc.cameras;
  // A heap array of its own for each enumeration: the list points into it, and its address does
  // not change when g_session.records grows. Earlier lists therefore stay valid after another
  // enumeration.
  auto records = std::make_unique<MvDeviceInfo[]>(static_cast<size_t>(n > 0 ? n : 1));
  for (int i = 0; i < n; ++i) {
    MvDeviceInfo& r = records[static_cast<size_t>(i)];
    r.transportLayer = MV_TLAYER_USB;
    std::snprintf(r.usb3.vendorName, sizeof r.usb3.vendorName, "%s", "fieldrtu stand-in");
    std::snprintf(r.usb3.modelName, sizeof r.usb3.modelName, "%s", sc.model.c_str());
    std::snprintf(r.usb3.serialNumber, sizeof r.usb3.serialNumber, "%s", SerialOf(sc, i).c_str());
    std::snprintf(r.usb3.deviceVersion, sizeof r.usb3.deviceVersion, "%s", "1.0");
    // The missing record still counts in deviceNum, so a caller has to check each pointer.
    list->devices[i] = (sc.missingInfo && i == 0) ? nullptr : &r;
  }
  list->deviceNum = static_cast<uint32_t>(n);
  g_session.records.push_back(std::move(records));
  return MV_OK;
}

int MV_CC_CreateHandleWithoutLog(void** handle, const MvDeviceInfo* info) {
  std::lock_guard lk(g_mu);
  if (g_session.depth == 0) return Code(MV_E_NOT_INITIALISED);
  if (handle == nullptr || info == nullptr) return Code(MV_E_BAD_ARGUMENT);
  if (uint32_t code = Injected("MV_CC_CreateHandleWithoutLog")) return Code(code);
  // The device is identified by its serial, not by the record's address, so a copied record works
  // too. strnlen bounds the read if the field has no terminator.
  const std::string serial(info->usb3.serialNumber, strnlen(info->usb3.serialNumber, MV_INFO_TEXT_SIZE));
  int device = -1;
  for (int i = 0; i < g_session.sc.cameras; ++i)
    if (SerialOf(g_session.sc, i) == serial) device = i;
  if (device < 0) return Code(MV_E_NO_SUCH_DEVICE);
  auto* h = new Handle;
  h->device = device;
  // Gives an exposure query a value before any frame has arrived.
  h->exposure = ExposureOfFrame(g_session.sc, 0);
  g_handles.insert(h);
  ++g_stats.liveHandles;
  g_session.anyHandle = true;
  *handle = h;
  return MV_OK;
}

int MV_CC_StopGrabbing(void* handle) {
  std::lock_guard lk(g_mu);
  const uint32_t code = Check(handle, "MV_CC_StopGrabbing");
  // These two codes mean there is no handle to work on. Another non-zero code comes from the
  // scenario; it is returned at the end, after the stream has been stopped.
  if (code == MV_E_NOT_INITIALISED || code == MV_E_BAD_HANDLE) return Code(code);
  auto* h = static_cast<Handle*>(handle);
  if (!h->grabbing) return Code(code != 0 ? code : MV_E_NOT_OPEN);
  h->grabbing = false;
  --g_stats.grabbing;
  return Code(code);
}

int MV_CC_CloseDevice(void* handle) {
  std::lock_guard lk(g_mu);
  const uint32_t code = Check(handle, "MV_CC_CloseDevice");
  if (code == MV_E_NOT_INITIALISED || code == MV_E_BAD_HANDLE) return Code(code);
  auto* h = static_cast<Handle*>(handle);
  // Closing also ends a running stream, so the grabbing count stays balanced when the caller
  // skipped the stop. Lent frames are kept and can still be freed.
  if (h->grabbing) {
    h->grabbing = false;
    --g_stats.grabbing;
  }
  if (!h->open) return Code(code != 0 ? code : MV_E_NOT_OPEN);
  h->open = false;
  --g_stats.openDevices;
  return Code(code);
}

int MV_CC_DestroyHandle(void* handle) {
  std::lock_guard lk(g_mu);
  // A handle can be destroyed after the session ended: nothing may leak.
  if (handle == nullptr || g_handles.count(static_cast<Handle*>(handle)) == 0)
    return Code(MV_E_BAD_HANDLE);
  // Goes around Check, which would refuse the call without a session. Outside one, no scenario
  // failure is applied.
  const uint32_t code = g_session.depth > 0 ? Injected("MV_CC_DestroyHandle") : 0;
  auto* h = static_cast<Handle*>(handle);
  // Undoes whatever the caller left running, open or lent, so the live counts return to their
  // earlier values. Buffers still lent are freed with the handle.
  if (h->grabbing) --g_stats.grabbing;
  if (h->open) --g_stats.openDevices;
  g_stats.framesOutstanding -= static_cast<int>(h->lent.size());
  g_handles.erase(h);
  delete h;
  --g_stats.liveHandles;
  return Code(code);
}

int MV_CC_OpenDevice(void* handle, uint32_t accessMode, uint16_t /*switchoverKey*/) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_OpenDevice")) return Code(code);
  auto* h = static_cast<Handle*>(handle);
  if (accessMode == 0 || accessMode > 7) return Code(MV_E_BAD_ARGUMENT);
  if (h->open) return Code(MV_E_BUSY);
  // One device can be open through one handle at a time, whatever the access mode; a second open
  // on the same handle is refused above in the same way.
  for (Handle* other : g_handles)
    if (other != h && other->open && other->device == h->device) return Code(MV_E_BUSY);
  h->open = true;
  ++g_stats.openDevices;
  return MV_OK;
}

// The number is only checked for being at least 1; it is not stored and changes nothing in the
// simulation.
int MV_USB_SetTransferWays(void* handle, uint32_t ways) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_USB_SetTransferWays")) return Code(code);
  if (!static_cast<Handle*>(handle)->open) return Code(MV_E_NOT_OPEN);
  return ways >= 1 ? MV_OK : Code(MV_E_BAD_ARGUMENT);
}

int MV_CC_SetEnumValue(void* handle, const char* key, uint32_t value) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_SetEnumValue")) return Code(code);
  auto* h = static_cast<Handle*>(handle);
  if (key == nullptr) return Code(MV_E_BAD_ARGUMENT);
  if (!h->open) return Code(MV_E_NOT_OPEN);
  if (std::strcmp(key, "TriggerMode") == 0) {
    if (value > 1) return Code(MV_E_BAD_ARGUMENT);
    // Stored only; MV_CC_SetCommandValue checks this and triggerSource when a trigger is fired.
    h->triggerOn = value == MV_TRIGGER_MODE_ON;
    return MV_OK;
  }
  if (std::strcmp(key, "TriggerSource") == 0) {
    if (value > 7) return Code(MV_E_BAD_ARGUMENT);
    h->triggerSource = value;
    return MV_OK;
  }
  return Code(MV_E_UNKNOWN_FEATURE);
}

int MV_CC_SetCommandValue(void* handle, const char* key) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_SetCommandValue")) return Code(code);
  auto* h = static_cast<Handle*>(handle);
  if (key == nullptr) return Code(MV_E_BAD_ARGUMENT);
  if (std::strcmp(key, "TriggerSoftware") != 0) return Code(MV_E_UNKNOWN_FEATURE);
  // A trigger needs a running stream, trigger mode on and the software source, so the setup calls
  // have to come first.
  if (!h->grabbing) return Code(MV_E_NOT_OPEN);
  if (!h->triggerOn || h->triggerSource != MV_TRIGGER_SOURCE_SOFTWARE) return Code(MV_E_BAD_ARGUMENT);
  // Beyond 16 waiting triggers the call still succeeds and is counted in the statistics, but
  // yields no extra frame.
  if (h->pendingTriggers < 16) ++h->pendingTriggers;
  ++g_stats.triggers;
  return MV_OK;
}

// Answers from the scenario. PayloadSize is the size of one RGB frame as RenderFrame produces it:
// 640 x 480 x 3 = 921600 bytes by default.
int MV_CC_GetIntValueEx(void* handle, const char* key, MvIntValueEx* value) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_GetIntValueEx")) return Code(code);
  if (key == nullptr || value == nullptr) return Code(MV_E_BAD_ARGUMENT);
  if (!static_cast<Handle*>(handle)->open) return Code(MV_E_NOT_OPEN);
  const Scenario& sc = g_session.sc;
  int64_t v = 0;
  if (std::strcmp(key, "PayloadSize") == 0)
    v = int64_t{sc.width} * sc.height * 3;
  else if (std::strcmp(key, "Width") == 0)
    v = sc.width;
  else if (std::strcmp(key, "Height") == 0)
    v = sc.height;
  else
    return Code(MV_E_UNKNOWN_FEATURE);
  *value = MvIntValueEx{v, v, v, 1};
  return MV_OK;
}

// The value is the exposure of the last delivered frame, so it changes only when
// MV_CC_GetImageBuffer hands out another one.
int MV_CC_GetFloatValue(void* handle, const char* key, MvFloatValue* value) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_GetFloatValue")) return Code(code);
  if (key == nullptr || value == nullptr) return Code(MV_E_BAD_ARGUMENT);
  auto* h = static_cast<Handle*>(handle);
  if (!h->open) return Code(MV_E_NOT_OPEN);
  if (std::strcmp(key, "ExposureTime") != 0) return Code(MV_E_UNKNOWN_FEATURE);
  *value = MvFloatValue{h->exposure, 20.0f, 10000000.0f};
  return MV_OK;
}

// Auto and Unsettled both report continuous mode; a caller can tell them apart only by watching
// the exposure over several frames.
int MV_CC_GetExposureAutoMode(void* handle, MvEnumValue* value) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_GetExposureAutoMode")) return Code(code);
  if (value == nullptr) return Code(MV_E_BAD_ARGUMENT);
  if (!static_cast<Handle*>(handle)->open) return Code(MV_E_NOT_OPEN);
  std::memset(value, 0, sizeof *value);
  // 0 off, 1 once, 2 continuous
  value->current = g_session.sc.exposure == Exposure::Manual ? MV_EXPOSURE_AUTO_OFF : 2u;
  value->supportedNum = 3;
  value->supported[0] = 0;
  value->supported[1] = 1;
  value->supported[2] = 2;
  return MV_OK;
}

int MV_CC_GetExposureTime(void* handle, MvFloatValue* value) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_GetExposureTime")) return Code(code);
  if (value == nullptr) return Code(MV_E_BAD_ARGUMENT);
  auto* h = static_cast<Handle*>(handle);
  if (!h->open) return Code(MV_E_NOT_OPEN);
  *value = MvFloatValue{h->exposure, 20.0f, 10000000.0f};
  return MV_OK;
}

int MV_CC_StartGrabbing(void* handle) {
  std::lock_guard lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_StartGrabbing")) return Code(code);
  auto* h = static_cast<Handle*>(handle);
  if (!h->open) return Code(MV_E_NOT_OPEN);
  // Starting twice is accepted and leaves the frame count and waiting triggers alone.
  if (h->grabbing) return MV_OK;
  h->grabbing = true;
  // Frame numbers restart at 1, so an automatic exposure settles again in the new stream.
  h->frameNum = 0;
  h->pendingTriggers = 0;
  ++g_stats.grabbing;
  return MV_OK;
}

int MV_CC_GetImageBuffer(void* handle, MvFrameOut* frame, uint32_t msec) {
  std::unique_lock lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_GetImageBuffer")) return Code(code);
  if (frame == nullptr) return Code(MV_E_BAD_ARGUMENT);
  auto* h = static_cast<Handle*>(handle);
  if (!h->grabbing) return Code(MV_E_NOT_OPEN);
  const Scenario& sc = g_session.sc;
  // Ten minutes at most, which also keeps the unsigned timeout within the range of int.
  const int wait = static_cast<int>(msec > 600000 ? 600000 : msec);
  // Decided once on entry: if no frame can be ready in time, the full timeout passes and the
  // trigger stays queued. With a 30 ms frame delay, a 20 ms timeout gives MV_E_NODATA, and a later
  // call with 100 ms gets that frame.
  if (sc.framesNever || h->pendingTriggers == 0 || sc.frameDelayMs > wait) {
    lk.unlock();
    SleepMs(wait);
    return Code(MV_E_NODATA);
  }
  // Taken while still locked, so two threads cannot both use the same trigger.
  --h->pendingTriggers;
  const uint32_t number = ++h->frameNum;
  const uint32_t counter = ++g_frameCounter;
  const float exposure = ExposureOfFrame(sc, number);
  // Copied because sc refers to g_session, which another thread may replace once the lock is
  // released.
  const int width = sc.width, height = sc.height, delay = sc.frameDelayMs;
  lk.unlock();

  SleepMs(delay);
  std::vector<unsigned char> pixels = camsim::RenderFrame(width, height, counter, std::time(nullptr));

  lk.lock();
  // The handle may have been destroyed while the frame was on its way.
  if (g_handles.count(h) == 0) return Code(MV_E_BAD_HANDLE);
  std::memset(frame, 0, sizeof *frame);
  frame->buffer = pixels.data();
  // Fits 16 bits, as the scenario limits both sides to 4096.
  frame->info.width = static_cast<uint16_t>(width);
  frame->info.height = static_cast<uint16_t>(height);
  frame->info.pixelType = MV_PIXEL_RGB8;
  frame->info.frameNum = number;
  frame->info.frameLen = static_cast<uint32_t>(pixels.size());
  // Monotonic clock: useful for intervals between frames, not as a time of day.
  frame->info.hostTimeNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  // Moving the vector keeps its heap block, so frame->buffer set above remains valid. The size had
  // to be read before this move.
  h->lent.emplace(pixels.data(), std::move(pixels));
  h->exposure = exposure;
  ++g_stats.framesDelivered;
  ++g_stats.framesOutstanding;
  ++g_session.frames;
  return MV_OK;
}

int MV_CC_FreeImageBuffer(void* handle, MvFrameOut* frame) {
  std::lock_guard lk(g_mu);
  const uint32_t code = Check(handle, "MV_CC_FreeImageBuffer");
  if (code == MV_E_NOT_INITIALISED || code == MV_E_BAD_HANDLE) return Code(code);
  if (frame == nullptr) return Code(MV_E_BAD_ARGUMENT);
  auto* h = static_cast<Handle*>(handle);
  auto it = h->lent.find(frame->buffer);
  // The address was never lent by this handle or has already been returned.
  if (it == h->lent.end()) return Code(MV_E_BAD_ARGUMENT);
  h->lent.erase(it);
  --g_stats.framesOutstanding;
  // A second free with the same structure then finds no entry and is refused instead of upsetting
  // the count.
  frame->buffer = nullptr;
  return Code(code);
}

// Checks the parameters under the lock, then waits and encodes without it, so a slow save does not
// block other threads. The caller must keep param and both of its buffers alive and unchanged
// until the call returns.
int MV_CC_SaveImageEx3(void* handle, MvSaveImageParam* param) {
  std::unique_lock lk(g_mu);
  if (uint32_t code = Check(handle, "MV_CC_SaveImageEx3")) return Code(code);
  if (param == nullptr || param->data == nullptr || param->imageBuffer == nullptr)
    return Code(MV_E_BAD_ARGUMENT);
  const int channels = param->pixelType == MV_PIXEL_RGB8 ? 3 : param->pixelType == MV_PIXEL_MONO8 ? 1 : 0;
  // Computed in 64 bits so the product cannot wrap before it is compared with dataLen. An
  // unsupported pixel type gives 0 channels and is rejected below.
  const uint64_t need = uint64_t{param->width} * param->height * static_cast<uint64_t>(channels);
  if (channels == 0 || need == 0 || param->dataLen < need) return Code(MV_E_BAD_ARGUMENT);
  if (param->imageType != MV_IMAGE_BMP && param->imageType != MV_IMAGE_JPEG)
    return Code(MV_E_BAD_ARGUMENT);
  const int delay = g_session.sc.saveDelayMs;
  lk.unlock();

  SleepMs(delay);
  size_t len = 0;
  int rc;
  if (param->imageType == MV_IMAGE_JPEG) {
    // Zero selects 90 and anything above 100 is cut: 250 becomes 100.
    const int quality = param->jpegQuality == 0 ? 90 : param->jpegQuality > 100 ? 100 : static_cast<int>(param->jpegQuality);
    rc = camsim_encode_jpeg(param->data, param->width, param->height, channels, quality,
                            param->imageBuffer, param->bufferSize, &len);
  } else {
    rc = camsim_encode_bmp(param->data, param->width, param->height, channels, param->imageBuffer,
                           param->bufferSize, &len);
  }
  if (rc == -2) return Code(MV_E_BUFFER_TOO_SMALL);
  if (rc != 0) return Code(MV_E_DEVICE_FAULT);
  // Written only after a successful encode; on failure the caller's value stays as it was.
  param->imageLen = static_cast<uint32_t>(len);

  lk.lock();
  ++g_stats.saves;
  // The handle may have been destroyed during the encode. The image is complete all the same, so
  // the call succeeds and only the summary text is skipped.
  if (g_handles.count(static_cast<Handle*>(handle)) != 0) {
    auto* h = static_cast<Handle*>(handle);
    char text[256];
    // Frame number and exposure are those of the handle's latest frame, as param is not consulted
    // for them.
    std::snprintf(text, sizeof text, "%ux%u %s %zu bytes, frame %u, exposure %.2fus, %s %s",
                  param->width, param->height, param->imageType == MV_IMAGE_JPEG ? "JPEG" : "BMP",
                  len, h->frameNum, static_cast<double>(h->exposure), g_session.sc.model.c_str(),
                  SerialOf(g_session.sc, h->device).c_str());
    // A later save replaces the text, so the summary names the last photo.
    g_session.photo = text;
  }
  return MV_OK;
}

void MvSim_GetStats(MvSimStats* out) {
  if (out == nullptr) return;
  std::lock_guard lk(g_mu);
  *out = g_stats;
}

// Clears the running totals but carries over the counts of things that exist now. Later release
// calls decrement those; with one live handle, a zeroed liveHandles would drop to -1 when it is
// destroyed.
void MvSim_ResetStats(void) {
  std::lock_guard lk(g_mu);
  MvSimStats fresh{};
  fresh.sessions = g_stats.sessions;
  // The peak starts again from the present depth, not from 0, so it is never below sessions.
  fresh.maxSessions = g_stats.sessions;
  fresh.liveHandles = g_stats.liveHandles;
  fresh.openDevices = g_stats.openDevices;
  fresh.grabbing = g_stats.grabbing;
  fresh.framesOutstanding = g_stats.framesOutstanding;
  g_stats = fresh;
}

}  // extern "C"
