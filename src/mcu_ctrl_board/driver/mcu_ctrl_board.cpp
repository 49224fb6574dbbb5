/*
 * Decodes framed requests arriving on a serial port, acts on them and sends the answers back.
 * OnSerialData wraps the port in a SerialLine and passes it to HandleReceived, which waits for an
 * end byte; ProcessCandidate then unescapes the frame, checks its CRC and picks a handler by type,
 * and SendAnswer escapes what the handler built. Application threads and the receive thread share
 * the state word, the samples and the parameters, each behind its own lock. The state setters fail
 * until the link has been opened.
 */
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mcu_ctrl_board/driver/frame_handler.h"
#include "runtime/thread_annotations.h"
#include "swapi/subjects/serial/serial.h"
#include "swapi/sw_rwlock.h"
#include "swapi/swlog.h"
#include "swapi/swmem.h"
#include "swapi/swutil.h"

#define MCB_LOG(level, ...) \
  sw_log_writeWithLevel((level), "mcu_ctrl_board.cpp", __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kTag = "MCUCtrlBoard";
constexpr const char* kDevice = "/dev/ttymxc2";
constexpr int kBaudRate = 115200;
constexpr const char* kParity = "none";

// Start and escape share the value 0x7D, so only the position tells them apart: Unescape takes the
// first byte as the start and looks for escapes after it.
constexpr uint8_t kStart = 0x7D;
constexpr uint8_t kEnd = 0x7E;
constexpr uint8_t kEscape = 0x7D;
// What follows kEscape on the wire for an escaped 0x7D and 0x7E.
constexpr uint8_t kEscapedEscape = 0x5D;
constexpr uint8_t kEscapedEnd = 0x5E;
constexpr uint8_t kAddress = 0x01;
// Start, address, type, two CRC bytes and end around a payload.
constexpr int kFrameOverhead = 6;

// An answer carries the type of the frame it answers. kEnvDataNow is also the type of our own
// request, and the MCU's reply to it is not answered.
enum FrameType : uint8_t {
  kStatusPoll = 0x01,
  kEnvDataGroup = 0x02,
  kTimeSync = 0x03,
  kParamsQuery = 0x04,
  kEnvDataNow = 0x05,
  kPowerOffWarning = 0x06,
};

// The wire sample and MCBEnvSample have the same 14 bytes and offsets; only the byte order within
// a field differs. A full group is 24 * 14 = 336 bytes.
constexpr int kSampleSize = 14;
constexpr int kMaxSamples = 24;
// Offsets and sizes of the five big-endian fields of a sample.
constexpr int kFieldOffset[5] = {0, 4, 6, 8, 12};
constexpr int kFieldSize[5] = {4, 2, 2, 4, 2};

// The photo request codes of a StatusPoll (the two are not told apart).
constexpr uint8_t kPhotoRequest1 = 1;
constexpr uint8_t kPhotoRequest2 = 2;

constexpr int kStateBytes = 4;
enum StateBit {
  kNoBit = -1,
  kNetLogin = 0,
  kMaintenance = 1,
  kCamCapture = 2,
  kCamUpload = 3,
  kEnvReceived = 4,
  kEnvReporting = 5
};

// Guards the open/close of the link against the setters and the request, which
// run on application threads; the receive thread never takes it.
rt::SharedMutex g_lifeMu;

std::atomic<serial_port_t*> g_port{nullptr};
std::atomic<sw_rwlock_t*> g_stateLock{nullptr};
std::atomic<sw_rwlock_t*> g_samplesLock{nullptr};
uint8_t g_stateWord[kStateBytes];          // under g_stateLock
MCBEnvSample g_samples[kMaxSamples];       // under g_samplesLock
std::atomic<uint8_t> g_photoRequested{0};  // only ever set, for the life of the process
std::atomic<int64_t> g_lastFrame{0};       // seconds since the epoch, for a status
std::atomic<int64_t> g_clockFromMcu{0};    // when the clock was last set from the MCU's
std::atomic<int64_t> g_lastPollMs{0};      // monotonic time of the last status poll
std::atomic<int64_t> g_pollPeriodMs{0};    // the gap before it, for a status

struct Params {
  uint32_t versionCode;
  uint8_t ctrlMode, lightDuration, startHour, endHour;
  uint16_t takePhotoIntervalMinutes;
};
rt::Mutex g_paramsMu;
Params g_params GUARDED_BY(g_paramsMu){};

// Lets HandleReceived work on a port through the Line interface. It borrows the port and never
// closes it.
class SerialLine final : public mcb::Line {
 public:
  explicit SerialLine(serial_port_t* port) : port_(port) {}
  const uint8_t* Buffer() override {
    return reinterpret_cast<const uint8_t*>(serial_get_recv_buffer(port_));
  }
  int Bytes() override { return serial_get_recv_buffer_bytes(port_); }
  void Clear() override { serial_clear_recv_buffer(port_); }
  int Send(const uint8_t* data, int length) override {
    return serial_send_data(port_, data, length);
  }
  const char* LogPrefix() override { return serial_get_log_prefix(port_); }
  void Dump(int level) override { serial_printf_recv_buffer(port_, level); }

 private:
  serial_port_t* port_;
};

// Runs on the receive thread; the port comes as an argument because the thread
// may start before serial_open has returned it.
int32_t OnSerialData(serial_port_t* port, int32_t) {
  SerialLine line(port);
  return mcb::HandleReceived(line);
}

// The port is closed before the locks are destroyed, because the frame handlers use them. Each
// pointer is swapped for null, so a second close, or one after a half-finished open, skips what is
// already gone.
void CloseLocked() REQUIRES(g_lifeMu) {
  if (serial_port_t* port = g_port.exchange(nullptr)) serial_close(port, 3000);
  if (sw_rwlock_t* lock = g_stateLock.exchange(nullptr)) sw_rwlock_destroy(lock);
  if (sw_rwlock_t* lock = g_samplesLock.exchange(nullptr)) sw_rwlock_destroy(lock);
  std::memset(g_stateWord, 0, sizeof g_stateWord);
  std::memset(g_samples, 0, sizeof g_samples);
}

// A null devicePath creates the locks only; a later call with a path reuses them and opens the
// port. While a port is open the path is ignored, even if it differs.
int OpenLocked(const char* devicePath) REQUIRES(g_lifeMu) {
  if (g_port.load() != nullptr) return 0;
  // The locks must exist before serial_open, since the receive thread may be handling frames
  // before that call returns.
  if (g_stateLock.load() == nullptr) g_stateLock = sw_rwlock_create();
  if (g_samplesLock.load() == nullptr) g_samplesLock = sw_rwlock_create();
  if (g_stateLock.load() == nullptr || g_samplesLock.load() == nullptr) {
    MCB_LOG(SW_LOG_ERROR, "[%s] failed to create the rwlocks!!", kTag);
    CloseLocked();
    return MCB_ERR_NO_LOCKS;
  }
  if (devicePath == nullptr) return 0;
  serial_port_t* port = serial_open(devicePath, kBaudRate, kParity, OnSerialData, OnSerialData, 0);
  if (port == nullptr) {
    MCB_LOG(SW_LOG_ERROR, "[%s] failed to open the \"%s:%d(%s parity)\" device!!", kTag, devicePath,
            kBaudRate, kParity);
    CloseLocked();
    return MCB_ERR_PORT;
  }
  g_port = port;
  return 0;
}

// Frame helpers -------------------------------------------------------------

// Builds the unescaped frame 7D 01 type payload CRC 7E into out; its length.
int BuildFrame(uint8_t type, const uint8_t* payload, int length, uint8_t* out) {
  int n = 0;
  out[n++] = kStart;
  out[n++] = kAddress;
  out[n++] = type;
  if (length > 0) std::memcpy(out + n, payload, static_cast<size_t>(length));
  n += length;
  uint16_t crc = CRC16(out + 1, static_cast<uint16_t>(n - 1));
  out[n++] = static_cast<uint8_t>(crc & 0xFF);
  out[n++] = static_cast<uint8_t>(crc >> 8);
  out[n++] = kEnd;
  return n;
}

// Escapes everything between the outer bytes, the CRC included, so that 0x7E on the wire can only
// mean the end of a frame: an inner 7E goes out as 7D 5E, a 7D as 7D 5D.
void SendAnswer(mcb::Line& line, const uint8_t* frame, int length) {
  if (length < 2 || frame[0] != kStart || frame[length - 1] != kEnd) {
    MCB_LOG(SW_LOG_ERROR, "[%s] %s failed to escape the response(%d)!!", kTag, line.LogPrefix(),
            -1);
    return;
  }
  // In the worst case the length - 2 inner bytes double and the outer two do not: 2 * (length - 2)
  // + 2 = 2 * (length - 1).
  auto* escaped = static_cast<uint8_t*>(SW_MALLOC(static_cast<size_t>(2 * (length - 1))));
  if (escaped == nullptr) {
    MCB_LOG(SW_LOG_ERROR, "[%s] %s failed to escape the response(%d)!!", kTag, line.LogPrefix(),
            -2);
    return;
  }
  int m = 0;
  escaped[m++] = frame[0];
  for (int i = 1; i <= length - 2; ++i) {
    if (frame[i] == kEscape || frame[i] == kEnd) {
      escaped[m++] = kEscape;
      escaped[m++] = frame[i] == kEscape ? kEscapedEscape : kEscapedEnd;
    } else {
      escaped[m++] = frame[i];
    }
  }
  escaped[m++] = frame[length - 1];
  if (m <= 5) {
    MCB_LOG(SW_LOG_ERROR, "[%s] %s failed to escape the response(%d)!!", kTag, line.LogPrefix(), m);
    SW_FREE(escaped);
    return;
  }
  int written = line.Send(escaped, m);
  // Answers are at most 16 bytes, 30 once escaped.
  char hex[2 * 32 + 1] = "";
  if (m <= 32) xstrfromhex(escaped, m, hex, nullptr, nullptr);
  if (written == m) {
    MCB_LOG(SW_LOG_DEBUG, "[%s] %s sent a response(%d bytes)(hex): %s", kTag, line.LogPrefix(), m,
            hex);
  } else {
    MCB_LOG(SW_LOG_ERROR, "[%s] %s failed to send a response(%d bytes, ret=%d)(hex): %s!!", kTag,
            line.LogPrefix(), m, written, hex);
  }
  SW_FREE(escaped);
}

// Reverses the bytes so that the word goes out big-endian: state 21 00 00 00 becomes 00 00 00 21
// on the wire.
void StateToWire(const uint8_t* state, uint8_t* wire) {
  for (int i = 0; i < kStateBytes; ++i) wire[i] = state[kStateBytes - 1 - i];
}

void InvalidLength(mcb::Line& line) {
  MCB_LOG(SW_LOG_ERROR, "[%s] %s received a request with invalid data length!!", kTag,
          line.LogPrefix());
}

// Per type: each fills `answer` (unescaped) and returns its length, 0 for none.

int OnStatusPoll(mcb::Line& line, const uint8_t* payload, int length, uint8_t* answer) {
  if (length != 1) return InvalidLength(line), 0;
  uint8_t code = payload[0];
  // The latch outlives closing the link: after the first code 1 or 2, later ones get only the
  // state answer until the process restarts.
  if ((code == kPhotoRequest1 || code == kPhotoRequest2) && g_photoRequested.load() == 0) {
    RTU_RequestTakePhoto();
    g_photoRequested = 1;
  }
  uint8_t state[kStateBytes];
  sw_rwlock_t* lock = g_stateLock.load();
  // This needs the write lock because the online bit is refreshed here. The word is copied so that
  // the frame can be built after unlocking.
  bool locked = lock != nullptr && sw_rwlock_wrlock(lock, -1) == 0;
  int online = RTU_IsInetAvailable() == 1 && RTU_IsLoginMqServer() == 1;
  sw_chararry_setBit(g_stateWord, kStateBytes, kNetLogin, online);
  std::memcpy(state, g_stateWord, sizeof state);
  if (locked) sw_rwlock_unlock(lock);
  uint8_t wire[kStateBytes];
  StateToWire(state, wire);
  return BuildFrame(kStatusPoll, wire, kStateBytes, answer);
}

// Converts the samples into g_samples and hands them to the application. A group is acknowledged
// with an empty frame; a single sample gets no answer, being itself the reply to MCBReqEnvCurData.
int OnEnvData(mcb::Line& line, uint8_t type, const uint8_t* payload, int length, uint8_t* answer) {
  // A group must be a whole number of samples, which also keeps count within g_samples: 28 bytes
  // are two samples, while 30 bytes or more than 336 are rejected.
  bool valid = type == kEnvDataNow ? length == kSampleSize
                                   : length >= kSampleSize && length <= kSampleSize * kMaxSamples &&
                                         length % kSampleSize == 0;
  if (!valid) return InvalidLength(line), 0;
  int count = length / kSampleSize;
  sw_rwlock_t* lock = g_samplesLock.load();
  bool locked = lock != nullptr && sw_rwlock_wrlock(lock, -1) == 0;
  // Reverses the bytes of each field at its own offset: temperature bytes 00 FA become FA 00, the
  // little-endian form of 250, or 25.0 degrees.
  for (int k = 0; k < count; ++k) {
    const uint8_t* in = payload + k * kSampleSize;
    auto* out = reinterpret_cast<uint8_t*>(&g_samples[k]);
    for (int f = 0; f < 5; ++f)
      for (int b = 0; b < kFieldSize[f]; ++b)
        out[kFieldOffset[f] + b] = in[kFieldOffset[f] + kFieldSize[f] - 1 - b];
  }
  // The callbacks get a pointer into g_samples, so the lock is held until they return.
  if (type == kEnvDataGroup) {
    RTU_SendGrpEnvData(g_samples, count);
  } else {
    RTU_SendOneEnvData(g_samples);
  }
  if (locked) sw_rwlock_unlock(lock);
  return type == kEnvDataGroup ? BuildFrame(kEnvDataGroup, nullptr, 0, answer) : 0;
}

// Once the station has NTP time, that time is the answer. Before that the MCU's time is used to
// set the local clock, and its four bytes are echoed even if setting the clock failed.
int OnTimeSync(mcb::Line& line, const uint8_t* payload, int length, uint8_t* answer) {
  if (length != 4) return InvalidLength(line), 0;
  uint8_t t[4];
  if (RTU_IsSyncedNtpTime() == 1) {
    auto now = static_cast<uint32_t>(std::time(nullptr));
    t[0] = static_cast<uint8_t>(now >> 24);
    t[1] = static_cast<uint8_t>(now >> 16);
    t[2] = static_cast<uint8_t>(now >> 8);
    t[3] = static_cast<uint8_t>(now);
  } else {
    std::memcpy(t, payload, 4);
    uint32_t mcuTime = static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 |
                       static_cast<uint32_t>(t[2]) << 8 | t[3];
    char text[16];
    std::snprintf(text, sizeof text, "%u", mcuTime);
    if (xsetlocaltime(text) == 0) {
      g_clockFromMcu.store(static_cast<int64_t>(std::time(nullptr)));
      MCB_LOG(SW_LOG_INFO, "[%s] %s set local time to %s with MCU clock", kTag, line.LogPrefix(),
              text);
    } else {
      MCB_LOG(SW_LOG_WARN, "[%s] %s failed to set local time to %s with MCU clock!", kTag,
              line.LogPrefix(), text);
    }
  }
  return BuildFrame(kTimeSync, t, 4, answer);
}

int OnParamsQuery(mcb::Line& line, int length, uint8_t* answer) {
  if (length != 4) return InvalidLength(line), 0;
  // The application reloads the values through MCBConfParameters, which takes g_paramsMu, so this
  // call must come before the lock is taken below.
  if (RTU_LoadMCUParamsCfg() != 0) return 0;
  Params p;
  {
    rt::MutexLock lk(g_paramsMu);
    p = g_params;
  }
  // Multi-byte values go big-endian: an interval of 60 minutes ends the block as 00 3C. With 6
  // bytes of framing this is the longest answer and exactly fills the 16-byte buffer in
  // ProcessCandidate.
  uint8_t block[10] = {static_cast<uint8_t>(p.versionCode >> 24),
                       static_cast<uint8_t>(p.versionCode >> 16),
                       static_cast<uint8_t>(p.versionCode >> 8),
                       static_cast<uint8_t>(p.versionCode),
                       p.ctrlMode,
                       p.lightDuration,
                       p.startHour,
                       p.endHour,
                       static_cast<uint8_t>(p.takePhotoIntervalMinutes >> 8),
                       static_cast<uint8_t>(p.takePhotoIntervalMinutes)};
  return BuildFrame(kParamsQuery, block, sizeof block, answer);
}

// The state word is answered whether or not the warning is passed on. With maintenance set,
// state[0] is 2 or 3, so the application is not notified.
int OnPowerOffWarning(mcb::Line& line, int length, uint8_t* answer) {
  if (length != 1) return InvalidLength(line), 0;
  uint8_t state[kStateBytes];
  sw_rwlock_t* lock = g_stateLock.load();
  bool locked = lock != nullptr && sw_rwlock_rdlock(lock, -1) == 0;
  std::memcpy(state, g_stateWord, sizeof state);
  if (locked) sw_rwlock_unlock(lock);
  // Only bit 0 (online) may be set: nothing is under way that a power cut would spoil.
  if (state[1] == 0 && state[2] == 0 && state[3] == 0 && state[0] <= 1) {
    RTU_NotifyPwrWillOff();
    MCB_LOG(SW_LOG_WARN, "[%s] %s notified \"RTU\" to power off!", kTag, line.LogPrefix());
  }
  uint8_t wire[kStateBytes];
  StateToWire(state, wire);
  return BuildFrame(kPowerOffWarning, wire, kStateBytes, answer);
}

// Undoes the wire escaping; the unescaped length (at most n).
int Unescape(const uint8_t* in, int n, uint8_t* out) {
  int length = 0;
  out[length++] = in[0];
  for (int i = 1; i <= n - 2; ++i) {
    if (in[i] == kEscape && i + 1 <= n - 2 &&
        (in[i + 1] == kEscapedEscape || in[i + 1] == kEscapedEnd)) {
      out[length++] = in[i + 1] == kEscapedEscape ? kEscape : kEnd;
      ++i;
    } else {
      out[length++] = in[i];
    }
  }
  out[length++] = in[n - 1];
  return length;
}

void ProcessCandidate(mcb::Line& line, const uint8_t* buf, int n) {
  if (buf[0] != kStart) {
    MCB_LOG(SW_LOG_ERROR, "[%s] %s failed to unescape the received request(%d)!!", kTag,
            line.LogPrefix(), -1);
    return;
  }
  auto* frame = static_cast<uint8_t*>(SW_MALLOC(static_cast<size_t>(n)));
  if (frame == nullptr) {
    MCB_LOG(SW_LOG_ERROR, "[%s] %s failed to unescape the received request(%d)!!", kTag,
            line.LogPrefix(), -2);
    return;
  }
  int length = Unescape(buf, n, frame);
  // Escape pairs shrink the data, so even 6 received bytes can come out too short for the CRC
  // indexes used below.
  if (length < kFrameOverhead) {
    MCB_LOG(SW_LOG_ERROR, "[%s] %s failed to unescape the received request(%d)!!", kTag,
            line.LogPrefix(), length);
    SW_FREE(frame);
    return;
  }
  // The low byte comes first: C0 23 reads as 0x23C0. The start, both CRC bytes and the end are not
  // summed, hence length - 4.
  unsigned received = frame[length - 3] + 256u * frame[length - 2];
  unsigned computed = CRC16(frame + 1, static_cast<uint16_t>(length - 4));
  if (received != computed) {
    MCB_LOG(SW_LOG_ERROR, "[%s] %s received a request with invalid crc16(0x%02x != 0x%02x)!!", kTag,
            line.LogPrefix(), received, computed);
    SW_FREE(frame);
    return;
  }
  // Stored before the type is looked at, so a frame of unknown type or wrong payload length counts
  // too.
  g_lastFrame.store(static_cast<int64_t>(std::time(nullptr)));
  uint8_t type = frame[2];
  const uint8_t* payload = frame + 3;
  int payloadLength = length - kFrameOverhead;
  uint8_t answer[16];
  int answerLength = 0;
  switch (type) {
    case kStatusPoll: {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t ms = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
      // The first poll finds 0 here and stores no gap. Polls at 5000 and 65000 ms store 60000; a
      // monotonic clock is needed because OnTimeSync can move the wall clock.
      const int64_t before = g_lastPollMs.exchange(ms);
      if (before != 0) g_pollPeriodMs.store(ms - before);
      answerLength = OnStatusPoll(line, payload, payloadLength, answer);
      break;
    }
    case kEnvDataGroup:
    case kEnvDataNow:
      answerLength = OnEnvData(line, type, payload, payloadLength, answer);
      break;
    case kTimeSync:
      answerLength = OnTimeSync(line, payload, payloadLength, answer);
      break;
    case kParamsQuery:
      answerLength = OnParamsQuery(line, payloadLength, answer);
      break;
    case kPowerOffWarning:
      answerLength = OnPowerOffWarning(line, payloadLength, answer);
      break;
    default:
      MCB_LOG(SW_LOG_WARN, "[%s] %s unknown a data req(type=0x%02x)!", kTag, line.LogPrefix(),
              type);
      break;
  }
  if (answerLength > 0) SendAnswer(line, answer, answerLength);
  SW_FREE(frame);
}

void Discard(mcb::Line& line, int n) {
  line.Dump(SW_LOG_TRACE);
  MCB_LOG(SW_LOG_WARN, "[%s] %s discarded %d bytes of meaningless data!", kTag, line.LogPrefix(),
          n);
  line.Clear();
}

// The state setters: `set` bits go to 1, `clear` bits to 0; kNoBit stands for none.
int ChangeState(int setBit, int clearBit1, int clearBit2) {
  rt::ReaderLock life(g_lifeMu);
  sw_rwlock_t* lock = g_stateLock.load();
  if (lock == nullptr || sw_rwlock_wrlock(lock, -1) != 0) return MCB_ERR_STATE;
  if (clearBit1 >= 0) sw_chararry_setBit(g_stateWord, kStateBytes, clearBit1, 0);
  if (clearBit2 >= 0) sw_chararry_setBit(g_stateWord, kStateBytes, clearBit2, 0);
  if (setBit >= 0) sw_chararry_setBit(g_stateWord, kStateBytes, setBit, 1);
  sw_rwlock_unlock(lock);
  return 0;
}

// The camera and environment pairs: 1 = first bit, 16 = second bit, 0 = neither.
int SetPair(uint8_t value, int first, int second) {
  switch (value) {
    case MCB_STATE_CLEAR:
      return ChangeState(kNoBit, first, second);
    case MCB_STATE_BUSY:
      return ChangeState(first, second, kNoBit);
    case MCB_STATE_REPORTING:
      return ChangeState(second, first, kNoBit);
    default:
      return MCB_ERR_STATE;
  }
}

}  // namespace

namespace mcb {

// Until a whole frame is there it returns without clearing the line, so that the remaining bytes
// can follow.
int32_t HandleReceived(Line& line) {
  int n = line.Bytes();
  const uint8_t* buf = line.Buffer();
  if (buf == nullptr || n <= 0) return 1;
  if (n == 1) {
    if (buf[0] != kStart) Discard(line, n);
    return 1;
  }
  if (n == 2) {
    // 7D 5D is an escaped byte, not a frame start.
    if (buf[1] == kEscapedEscape) Discard(line, n);
    return 1;
  }
  // The shortest frame, one without payload, has 6 bytes. A 7E inside a frame travels escaped, so
  // a plain one at the end of the data closes the frame.
  if (n <= 5 || buf[n - 1] != kEnd) return 1;
  line.Dump(SW_LOG_DEBUG);
  MCB_LOG(SW_LOG_DEBUG, "[%s] %s received a request(%d bytes)", kTag, line.LogPrefix(), n);
  ProcessCandidate(line, buf, n);
  line.Clear();
  return 1;
}

// Creates the locks without a port, so the state setters work and HandleReceived can run on
// another Line, while MCBReqEnvCurData still returns MCB_ERR_CLOSED.
int OpenWithoutPort() {
  rt::WriterLock life(g_lifeMu);
  return OpenLocked(nullptr);
}

}  // namespace mcb

extern "C" {

// Works bit by bit, lowest bit first, with the reflected polynomial 0xA001. Empty input gives
// 0xFFFF; the bytes 01 05 give 0x23C0.
uint16_t CRC16(const uint8_t* data, uint16_t length) {
  uint16_t crc = 0xFFFF;
  for (uint16_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

int MCBComInit(void) { return MCBComInitDevice(kDevice); }

// Null is refused here because OpenLocked would create the locks alone and report success.
int MCBComInitDevice(const char* devicePath) {
  if (devicePath == nullptr) return MCB_ERR_PORT;
  rt::WriterLock life(g_lifeMu);
  return OpenLocked(devicePath);
}

int MCBComExit(void) {
  rt::WriterLock life(g_lifeMu);
  CloseLocked();
  return 0;
}

// Works with the link open or closed. All six values change under one lock, so an answer cannot
// mix old and new ones.
int MCBConfParameters(uint32_t versionCode, uint8_t ctrlMode, uint8_t lightDuration,
                      uint8_t startHour, uint8_t endHour, uint16_t takePhotoIntervalMinutes) {
  rt::MutexLock lk(g_paramsMu);
  g_params = {versionCode, ctrlMode, lightDuration, startHour, endHour, takePhotoIntervalMinutes};
  return 0;
}

int MCBSetMNTStateBit(uint8_t value) {
  switch (value) {
    case MCB_STATE_CLEAR:
      return ChangeState(kNoBit, kMaintenance, kNoBit);
    case MCB_STATE_BUSY:
      return ChangeState(kMaintenance, kNoBit, kNoBit);
    default:
      return MCB_ERR_STATE;
  }
}

int MCBSetCamStateBit(uint8_t value) { return SetPair(value, kCamCapture, kCamUpload); }

int MCBSetEnvStateBit(uint8_t value) { return SetPair(value, kEnvReceived, kEnvReporting); }

// Success means only that the request was written; the sample arrives later on the receive thread
// and reaches the application through OnEnvData.
int MCBReqEnvCurData(void) {
  // The frame without payload; C0 23 is its CRC.
  static const uint8_t kRequest[6] = {kStart, kAddress, kEnvDataNow, 0xC0, 0x23, kEnd};
  rt::ReaderLock life(g_lifeMu);
  serial_port_t* port = g_port.load();
  if (port == nullptr) return MCB_ERR_CLOSED;
  if (serial_send_data(port, kRequest, sizeof kRequest) < static_cast<int>(sizeof kRequest))
    return MCB_ERR_SHORT_WRITE;
  char hex[2 * sizeof kRequest + 1] = "";
  xstrfromhex(kRequest, sizeof kRequest, hex, nullptr, nullptr);
  MCB_LOG(SW_LOG_DEBUG, "[%s] sent a request(6 bytes)(hex): %s", kTag, hex);
  return 0;
}

int MCBGetLinkStatus(int64_t* lastFrame, uint8_t* stateWord, int64_t* clockFromMcu) {
  if (lastFrame != nullptr) *lastFrame = g_lastFrame.load();
  if (clockFromMcu != nullptr) *clockFromMcu = g_clockFromMcu.load();
  if (stateWord != nullptr) {
    sw_rwlock_t* lock = g_stateLock.load();
    bool locked = lock != nullptr && sw_rwlock_rdlock(lock, -1) == 0;
    std::memcpy(stateWord, g_stateWord, kStateBytes);
    if (locked) sw_rwlock_unlock(lock);
  }
  return 0;
}

int64_t MCBGetPollPeriodMs(void) { return g_pollPeriodMs.load(); }

int MCBIsRecvAlive(void) {
  rt::ReaderLock life(g_lifeMu);
  serial_port_t* port = g_port.load();
  return port != nullptr && serial_recvThrd_isAlive(port) ? 1 : 0;
}

}  // extern "C"
