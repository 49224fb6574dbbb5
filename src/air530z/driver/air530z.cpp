#include "air530z/driver/air530z.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "air530z/driver/pos_filter.h"
#include "nmea/nmea.h"
#include "swapi/subjects/serial/serial.h"
#include "swapi/sw_rwlock.h"
#include "swapi/swlog.h"

namespace {

constexpr char kTag[] = "Air530Z";
constexpr char kLogFile[] = "air530z";
constexpr char kDevice[] = "/dev/ttymxc6";
constexpr int kBaud = 9600;
constexpr char kParity[] = "none";
constexpr int kCloseTimeoutMs = 3000;
constexpr int kPosTextSize = 192;
constexpr int kCallerBufferSize = 64;

// Receiver set-up, sent as they stand: update interval 1000 ms; GGA, GSV and
// RMC only; and two settings passed on unchanged.
constexpr const char* kSetupSentences[] = {
    "$PCAS02,1000*2E\r\n",
    "$PCAS03,1,0,0,1,1,0,0,0,0,0,,,0,0*03\r\n",
    "$PCAS04,13,13,11*29\r\n",
    "$PCAS11,1*1C\r\n",
};

// Everything the receive thread works on. Set up by init before the port's
// thread starts and cleared by exit after it has ended.
struct Link {
  serial_port_t* port;
  nmea_info info;
  nmea_parser parser;
  air530z_drv::PosFilter filter;
};
Link g_link;

// For a technician's status: written on the receive thread, read anywhere.
std::atomic<int64_t> g_lastSentence{0};
std::atomic<double> g_lastHdop{0};
std::atomic<int32_t> g_lastQuality{0};

struct OutPos2d {
  uint8_t valid;
  char lat[kPosTextSize];
  char lon[kPosTextSize];
};
// The published position, guarded by g_outPos2dLock. The lock is created by the
// first init and kept for the life of the process, so that a reader racing with
// exit never touches a destroyed lock.
OutPos2d g_outPos2d;
std::atomic<sw_rwlock_t*> g_outPos2dLock{nullptr};

void Publish(double lat, double lon) {
  sw_rwlock_t* lock = g_outPos2dLock.load(std::memory_order_acquire);
  sw_rwlock_wrlock(lock, -1);
  std::snprintf(g_outPos2d.lat, sizeof g_outPos2d.lat, "%.6f", lat);
  std::snprintf(g_outPos2d.lon, sizeof g_outPos2d.lon, "%.6f", lon);
  g_outPos2d.valid = 1;
  sw_rwlock_unlock(lock);
}

// The caller's buffers hold 64 bytes; the texts are far shorter.
void CopyText(char* out, const char (&text)[kPosTextSize]) {
  const size_t n = strnlen(text, kCallerBufferSize - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

void ClearPublished() {
  sw_rwlock_t* lock = g_outPos2dLock.load(std::memory_order_acquire);
  if (lock == nullptr) return;
  sw_rwlock_wrlock(lock, -1);
  std::memset(&g_outPos2d, 0, sizeof g_outPos2d);
  sw_rwlock_unlock(lock);
}

// Runs on the port's receive thread after every byte and at every idle poll.
int32_t onGnssRecv(serial_port_t* port, int32_t /*userValue*/) {
  const int n = serial_get_recv_buffer_bytes(port);
  const char* buffer = serial_get_recv_buffer(port);
  if (n <= 0 || buffer[n - 1] != '\n') return 1;  // a line is still arriving

  sw_log_writeWithLevel(SW_LOG_TRACE, kLogFile, __LINE__, "[%s] %s received a frame(%d bytes): %s",
                        kTag, serial_get_log_prefix(port), n, buffer);
  // A parser whose buffer could not be allocated cannot parse; drop the line.
  const int merged =
      g_link.parser.buffer != nullptr ? nmea_parse(&g_link.parser, buffer, n, &g_link.info) : 0;
  serial_clear_recv_buffer(port);
  if (merged > 0) {
    g_lastSentence.store(static_cast<int64_t>(std::time(nullptr)));
    g_lastHdop.store(g_link.info.hdop);
    g_lastQuality.store(g_link.info.quality);
  }
  if (merged <= 0 || g_link.info.quality <= 0) return 1;

  const nmea_info& info = g_link.info;
  const air530z_drv::PosRun run = air530z_drv::RunPosition(g_link.filter, info);
  if (run.publish) {
    Publish(run.lat, run.lon);
    sw_log_writeWithLevel(
        SW_LOG_TRACE, kLogFile, __LINE__,
        "[%s] 已定位: lat=%.6f, lon=%.6f, HDOP=%.1f, Sats=%d/%d, DeltaMeters=%.1fm, IsWeakPos=%d",
        kTag, run.lat, run.lon, info.hdop, info.sats_in_use, info.sats_in_view, run.distance,
        run.weak ? 1 : 0);
  }
  return 1;
}

}  // namespace

extern "C" {

int32_t Air530Z_ComInitOn(const char* devicePath) {
  nmea_zero_INFO(&g_link.info);
  g_link.filter = air530z_drv::NewPosFilter();
  nmea_parser_init(&g_link.parser);

  if (g_outPos2dLock.load(std::memory_order_acquire) == nullptr) {
    sw_rwlock_t* lock = sw_rwlock_create();
    if (lock == nullptr) {
      sw_log_writeWithLevel(SW_LOG_ERROR, kLogFile, __LINE__,
                            "[%s] failed to create the \"outPos2d\" rwlock!!", kTag);
      Air530Z_ComExit();
      return AIR530Z_ERR_NO_LOCK;
    }
    g_outPos2dLock.store(lock, std::memory_order_release);
  }

  g_link.port = serial_open(devicePath, kBaud, kParity, onGnssRecv, onGnssRecv, 0);
  if (g_link.port == nullptr) {
    sw_log_writeWithLevel(SW_LOG_ERROR, kLogFile, __LINE__,
                          "[%s] failed to open the \"%s:%d(%s parity)\" device!!", kTag, devicePath,
                          kBaud, kParity);
    Air530Z_ComExit();
    return AIR530Z_ERR_PORT;
  }
  for (const char* sentence : kSetupSentences)
    serial_send_data(g_link.port, sentence, static_cast<int>(std::strlen(sentence)));
  return 0;
}

int32_t Air530Z_ComInit(void) { return Air530Z_ComInitOn(kDevice); }

int32_t Air530Z_ComExit(void) {
  if (g_link.port != nullptr) serial_close(g_link.port, kCloseTimeoutMs);  // ends the thread
  ClearPublished();
  if (g_link.parser.buffer != nullptr) nmea_parser_destroy(&g_link.parser);
  std::memset(&g_link, 0, sizeof g_link);
  return 0;
}

int32_t Air530Z_GetPos2D(char* latitude, char* longitude) {
  sw_rwlock_t* lock = g_outPos2dLock.load(std::memory_order_acquire);
  if (lock == nullptr || latitude == nullptr || longitude == nullptr)
    return AIR530Z_ERR_NO_POSITION;
  sw_rwlock_rdlock(lock, -1);
  const bool valid = g_outPos2d.valid != 0;
  if (valid) {
    CopyText(latitude, g_outPos2d.lat);
    CopyText(longitude, g_outPos2d.lon);
  }
  sw_rwlock_unlock(lock);
  return valid ? 0 : AIR530Z_ERR_NO_POSITION;
}

int32_t Air530Z_GetLinkStatus(int64_t* lastSentence, double* hdop, int32_t* quality) {
  if (lastSentence != nullptr) *lastSentence = g_lastSentence.load();
  if (hdop != nullptr) *hdop = g_lastHdop.load();
  if (quality != nullptr) *quality = g_lastQuality.load();
  return 0;
}

}  // extern "C"
