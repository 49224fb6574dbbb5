/*
 * Runs AT commands over one serial port, one exchange at a time, and turns each reply into a
 * result code. A query builds an SAtCmd in its own stack frame, and sendCmdWaitAck writes the line
 * and publishes the record in g_chan.pending. The port's receive callback, onComRecv, fills in the
 * reply or a timeout and wakes the caller, which hands the text to a parser from at_reply.h.
 * Queries need an open channel; on a closed one they fail with -1. The power cycle works through
 * sysfs GPIO files and leaves the channel state alone.
 */
#include "air720u/driver/air720u.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "air720u/driver/at_reply.h"
#include "swapi/subjects/serial/serial.h"
#include "swapi/swlog.h"
#include "swapi/swmem.h"
#include "swapi/swmutex.h"
#include "swapi/swsignal.h"
#include "swapi/swthrd.h"
#include "swapi/swutil.h"

#define AT_LOG(level, ...) sw_log_writeWithLevel((level), "air720u", __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kTag = "Air720U";
constexpr int kBaudRate = 115200;
constexpr const char* kParity = "none";
// Lock wait and reply together; only tests change it.
std::atomic<uint32_t> g_budgetMs{9000};
constexpr uint32_t kSettleMs = 50;
constexpr int kCloseWaitMs = 3000;
constexpr int kPowerHoldMs = 5000;
// The line breaks on both sides keep an "OK" inside other text from ending a reply.
constexpr const char* kOkLine = "\r\nOK\r\n";

// One exchange. Lives in the frame of the function that runs it.
struct SAtCmd {
  char command[65536];
  int32_t length;
  // Milliseconds, counted from the first poll that sees the record, not from the send.
  uint32_t ackTimeout;
  sw_signal_t* done;
  // Byte count of the reply, or a negative AIR720U_ERR_* code.
  int32_t result;
  char reply[65536];
};

struct Channel {
  serial_port_t* port = nullptr;
  sw_mutex_t* lock = nullptr;
  // Published by the caller while the receive thread is paused; the handler
  // clears it before it gives `done`, so it never touches a finished record.
  std::atomic<SAtCmd*> pending{nullptr};
  // Wait bookkeeping, touched only by the receive thread (or with it stopped).
  uint32_t firstPollTime = 0;
  uint32_t pollTime = 0;
  // Bytes present when the final result was last seen to grow; more bytes restart the settle time.
  int settledSize = 0;
  uint32_t settleTime = 0;
};

Channel g_chan;
// The +CME ERROR code of the last exchange's reply, -1 for none: the words of
// a refusal (no SIM card) for the status.
std::atomic<int32_t> g_lastCme{-1};

// Callers subtract ticks as unsigned values, so a wait that spans the counter's wrap still comes
// out right: 5 - 4294967290 gives 11.
uint32_t tick() {
  uint32_t t = 0;
  xgettickcount(&t);
  return t;
}

// Returning early without clearing keeps the bytes buffered, so a reply arriving in pieces is
// searched again as a whole on the next call. Both the settle time and the timeout advance only
// through such repeated calls.
int32_t onComRecv(serial_port_t* port, int32_t) {
  char* buffer = serial_get_recv_buffer(port);
  int count = serial_get_recv_buffer_bytes(port);
  const char* prefix = serial_get_log_prefix(port);
  bool discard = true;

  SAtCmd* cmd = g_chan.pending.load(std::memory_order_acquire);
  if (cmd != nullptr) {
    uint32_t now = tick();
    if (g_chan.firstPollTime == 0) g_chan.firstPollTime = now;
    g_chan.pollTime = now;
    if (std::strstr(buffer, kOkLine) != nullptr || std::strstr(buffer, "ERROR") != nullptr) {
      // With "OK" first seen at 20 bytes at tick 1000 and 26 bytes at tick 1030, the reply is
      // taken from tick 1080 on, provided it stays at 26.
      if (count > g_chan.settledSize) {
        g_chan.settledSize = count;
        g_chan.settleTime = g_chan.pollTime;
        return 1;
      }
      if (g_chan.pollTime - g_chan.settleTime < kSettleMs) return 1;
      std::memcpy(cmd->reply, buffer, static_cast<size_t>(count));
      cmd->reply[count] = '\0';
      cmd->result = count;
      AT_LOG(SW_LOG_DEBUG, "[%s] %s received a cmd ack(%d bytes): %s", kTag, prefix, count,
             cmd->reply);
      discard = false;
    } else {
      // Reached only while no final result is in the buffer, so a reply that is still settling is
      // not cut off by the timeout.
      if (g_chan.pollTime - g_chan.firstPollTime < cmd->ackTimeout) return 1;
      AT_LOG(SW_LOG_ERROR, "[%s] %s timeout occurred while waiting for the \"%s\" command's ack!!",
             kTag, prefix, cmd->command);
      cmd->reply[0] = '\0';
      cmd->result = AIR720U_ERR_CHANNEL;
    }
    // The signal must come last: once it is given, the caller may return and the record's stack
    // frame is gone.
    g_chan.firstPollTime = 0;
    g_chan.settledSize = 0;
    g_chan.settleTime = 0;
    g_chan.pending.store(nullptr, std::memory_order_release);
    sw_signal_give(cmd->done);
  }

  if (count > 0) {
    if (discard) {
      serial_printf_recv_buffer(port, SW_LOG_TRACE);
      AT_LOG(SW_LOG_WARN, "[%s] %s discarded %d bytes of meaningless data!", kTag, prefix, count);
    }
    // Also drops the partial reply of a timed-out command, which the next command would otherwise
    // take for its own.
    serial_clear_recv_buffer(port);
  }
  return 1;
}

// Runs one command and waits for its final result. The lock wait counts against
// the reply budget, so the whole exchange ends about 9 s after the call.
int32_t sendCmdWaitAck(SAtCmd* cmd) {
  uint32_t t0 = tick();
  const uint32_t budget = g_budgetMs.load(std::memory_order_relaxed);
  // Guards a query on a closed channel, which would otherwise lock nothing.
  if (g_chan.lock == nullptr || sw_mutex_lock(g_chan.lock, static_cast<int>(budget)) != 0) {
    cmd->result = AIR720U_ERR_CHANNEL;
    return cmd->result;
  }
  uint32_t t1 = tick();
  cmd->done = sw_signal_create();
  if (cmd->done == nullptr) {
    cmd->result = AIR720U_ERR_SIGNAL;
  } else {
    // Two extra bytes: the carriage return that ends an AT command and the terminating zero.
    char* line = static_cast<char*>(SW_MALLOC(static_cast<size_t>(cmd->length) + 2));
    if (line == nullptr) {
      cmd->result = AIR720U_ERR_MEMORY;
    } else {
      std::memcpy(line, cmd->command, static_cast<size_t>(cmd->length));
      line[cmd->length] = '\r';
      line[cmd->length + 1] = '\0';
      serial_port_t* port = g_chan.port;
      // Paused until the record is published; otherwise a quick reply could arrive with nothing
      // pending and be discarded.
      serial_recvThrd_pause(port);
      sw_thrd_delay(10);
      int lineBytes = static_cast<int>(std::strlen(line));
      int sent = serial_send_data(port, line, lineBytes);
      SW_FREE(line);
      if (sent != lineBytes) {
        AT_LOG(SW_LOG_ERROR, "[%s] %s failed to send a cmd(%d bytes, ret=%d): %s!!", kTag,
               serial_get_log_prefix(port), cmd->length, sent, cmd->command);
        // Needed on this path too, or the receive thread would stay paused for later commands.
        serial_recvThrd_resume(port);
        cmd->result = AIR720U_ERR_WRITE;
      } else {
        AT_LOG(SW_LOG_DEBUG, "[%s] %s send a cmd(%d bytes): %s", kTag, serial_get_log_prefix(port),
               cmd->length, cmd->command);
        uint32_t waited = t1 - t0;
        // A lock wait of 2000 ms out of 9000 leaves 7000 for the reply. The clamp to 0 prevents
        // unsigned wrap-around when the wait overran the budget.
        cmd->ackTimeout = waited > budget ? 0 : budget - waited;
        g_chan.pending.store(cmd, std::memory_order_release);
        serial_recvThrd_resume(port);
        // The time limit is kept by onComRecv, which gives this signal on a timeout as well as on
        // a reply.
        sw_signal_wait(cmd->done, -1);
      }
    }
  }
  if (cmd->done != nullptr) {
    sw_signal_destroy(cmd->done);
    cmd->done = nullptr;
  }
  g_chan.pending.store(nullptr, std::memory_order_release);
  sw_mutex_unlock(g_chan.lock);
  g_lastCme.store(air720u_parseCmeError(cmd->reply));
  return cmd->result;
}

// Zeroes the record and fills in the command text.
void prepare(SAtCmd* cmd, const char* text) {
  // Zeroing also terminates the copied command and leaves an empty reply for exchanges that fail
  // before one arrives.
  std::memset(cmd, 0, sizeof *cmd);
  size_t n = std::strlen(text);
  std::memcpy(cmd->command, text, n);
  cmd->length = static_cast<int32_t>(n);
}

bool writeSysfsFile(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = std::strlen(text);
  ssize_t written = write(fd, text, n);
  close(fd);
  return written == static_cast<ssize_t>(n);
}

}  // namespace

// Expects a closed channel, because the lock and port fields are simply overwritten.
extern "C" int32_t Air720U_ComInitOn(const char* devicePath) {
  g_chan.lock = sw_mutex_create();
  if (g_chan.lock == nullptr) {
    AT_LOG(SW_LOG_ERROR, "[%s] error to create a mutex!!", kTag);
    return AIR720U_INIT_OPEN_FAILED;
  }
  g_chan.pending.store(nullptr, std::memory_order_release);
  g_chan.port = serial_open(devicePath, kBaudRate, kParity, onComRecv, onComRecv, 0);
  if (g_chan.port == nullptr) {
    AT_LOG(SW_LOG_ERROR, "[%s] failed to open the \"%s:%d(%s parity)\" device!!", kTag, devicePath,
           kBaudRate, kParity);
    sw_mutex_destroy(g_chan.lock);
    g_chan.lock = nullptr;
    return AIR720U_INIT_OPEN_FAILED;
  }
  SAtCmd cmd;
  prepare(&cmd, "ATE0");
  // A modem that stays silent gives -1 from the exchange, which becomes -3 here, distinct from the
  // -1 of a failed open.
  int32_t r = air720u_echoOffResult(sendCmdWaitAck(&cmd), cmd.reply);
  if (r == 0) return 0;
  AT_LOG(SW_LOG_ERROR, "[%s] failed to close echo mode!!", kTag);
  Air720U_ComExit();
  return r;
}

extern "C" int32_t Air720U_ComInit(void) { return Air720U_ComInitOn(AIR720U_DEVICE_PATH); }

extern "C" int32_t Air720U_ComExit(void) {
  // The port goes first because its callback uses the state reset below.
  if (g_chan.port != nullptr) serial_close(g_chan.port, kCloseWaitMs);
  if (g_chan.lock != nullptr) sw_mutex_destroy(g_chan.lock);
  g_chan.port = nullptr;
  g_chan.lock = nullptr;
  g_chan.pending.store(nullptr, std::memory_order_release);
  g_chan.firstPollTime = 0;
  g_chan.pollTime = 0;
  g_chan.settledSize = 0;
  g_chan.settleTime = 0;
  return 0;
}

extern "C" int32_t Air720U_RepowerOn(const char* gpioDir, int holdMs) {
  const std::string dir = gpioDir;
  const std::string line = dir + "/gpio" AIR720U_POWER_GPIO;
  (void)writeSysfsFile(dir + "/unexport", AIR720U_POWER_GPIO);
  // The unexport before this may fail harmlessly when the line was not exported; exporting a line
  // that already is would fail.
  if (!writeSysfsFile(dir + "/export", AIR720U_POWER_GPIO)) return AIR720U_REPOWER_EXPORT;
  if (!writeSysfsFile(line + "/direction", "out")) return AIR720U_REPOWER_DIRECTION;
  if (!writeSysfsFile(line + "/value", "1")) return AIR720U_REPOWER_HIGH;
  sw_thrd_delay(holdMs);
  if (!writeSysfsFile(line + "/value", "0")) return AIR720U_REPOWER_LOW;
  return 0;
}

extern "C" int32_t Air720U_Repower(void) {
  return Air720U_RepowerOn(AIR720U_GPIO_DIR, kPowerHoldMs);
}

// An exchange already running keeps the budget it read at its start.
extern "C" uint32_t Air720U_SetExchangeBudgetMs(uint32_t ms) {
  return g_budgetMs.exchange(ms, std::memory_order_relaxed);
}

extern "C" int32_t Air720U_GetIMEI(char* out) {
  SAtCmd cmd;
  prepare(&cmd, "AT+CGSN");
  int32_t r = sendCmdWaitAck(&cmd);
  // Exchange failures pass through unchanged. An "ERROR" reply counts as a completed exchange, so
  // it reaches the parser.
  return r < 0 ? r : air720u_parseImei(cmd.reply, out);
}

extern "C" int32_t Air720U_GetCregState(void) {
  SAtCmd cmd;
  prepare(&cmd, "AT+CREG?");
  int32_t r = sendCmdWaitAck(&cmd);
  return r < 0 ? r : air720u_parseCreg(cmd.reply);
}

extern "C" int32_t Air720U_GetRSSIFromCSQ(void) {
  SAtCmd cmd;
  prepare(&cmd, "AT+CSQ");
  int32_t r = sendCmdWaitAck(&cmd);
  return r < 0 ? r : air720u_parseCsq(cmd.reply);
}

extern "C" int32_t Air720U_GetLastCmeError(void) { return g_lastCme.load(); }

extern "C" int32_t Air720U_IsSimCardReady(void) {
  SAtCmd cmd;
  prepare(&cmd, "AT+CPIN?");
  int32_t r = sendCmdWaitAck(&cmd);
  return r < 0 ? r : air720u_parseCpin(cmd.reply);
}

extern "C" int32_t Air720U_GetSimICCID(char* out) {
  SAtCmd cmd;
  prepare(&cmd, "AT+ICCID");
  int32_t r = sendCmdWaitAck(&cmd);
  return r < 0 ? r : air720u_parseIccid(cmd.reply, out);
}
