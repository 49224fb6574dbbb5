/*
 * Runs a serial line for C callers: opens and locks the device, collects received bytes in a
 * buffer on a thread of its own and writes outgoing data directly from the caller. serial_open
 * builds the port and starts the thread, whose recvProc appends one byte at a time, calls onRecv
 * after each and onIdle once no byte is waiting. Both callbacks run on that thread and share the
 * port's buffer with the accessor functions. A full buffer loses its oldest byte, and the warnings
 * about that are limited by a clock. serial_close ends the thread before it releases what the
 * thread uses.
 */
#include "swapi/subjects/serial/serial.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "swapi/swlog.h"
#include "swapi/swmem.h"
#include "swapi/swthrd.h"

namespace {

constexpr int kRecvThreadPriority = 50;
constexpr int kRecvThreadStack = 4 * 1024 * 1024;
// Header (prefix, count, ":\n") plus two hex digits per buffered byte.
constexpr size_t kDumpTextSize = 256 + 2 * SERIAL_RECV_BUFFER_SIZE + 1;

}  // namespace

struct serial_port {
  int fd;
  char devicePath[128];
  int baudRate;
  char parity[8];
  termios savedTermios;
  // Set once savedTermios holds the device's real settings; serial_close restores them only then.
  uint8_t termiosSaved;
  sw_thrd_t* recvThread;
  // The spare byte behind the buffer is never written, so the data always reads as a text.
  char recvBuffer[SERIAL_RECV_BUFFER_SIZE + 1];
  // Bytes held, from 0 to SERIAL_RECV_BUFFER_SIZE, and also the index where the next byte goes.
  int recvBytes;
  serial_callback_t onRecv;
  serial_callback_t onIdle;
  int32_t userValue;
  char logPrefix[192];
  char* dumpText;
  // Overflow warnings: noise without a frame end would otherwise write one
  // line per byte and rotate the whole log away.
  uint32_t droppedSinceLine;
  int64_t lastOverflowLineMs;  // monotonic; 0 before the first line
};

namespace {

// Only listed rates are accepted, with no rounding to a neighbour: 9601 returns false and leaves
// `out` untouched.
bool speedFor(int baud, speed_t* out) {
  static const struct {
    int baud;
    speed_t speed;
  } kSpeeds[] = {
      {0, B0},         {50, B50},       {75, B75},         {110, B110},       {134, B134},
      {150, B150},     {200, B200},     {300, B300},       {600, B600},       {1200, B1200},
      {1800, B1800},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
      {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
  };
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) {
      *out = s.speed;
      return true;
    }
  }
  return false;
}

constexpr int64_t kOverflowLineEveryMs = 1000;

// The monotonic clock does not jump when the wall clock is set, so a time change cannot silence or
// repeat the overflow lines.
int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool overflowLineDue(const serial_port_t* port, int64_t now) {
  // Zero means no line was written yet, so the first overflow is reported at once whatever the
  // clock reads.
  return port->lastOverflowLineMs == 0 || now - port->lastOverflowLineMs >= kOverflowLineEveryMs;
}

// The bytes counted since the last line, once a second has passed.
void flushOverflowCount(serial_port_t* port, int64_t now) {
  if (port->droppedSinceLine == 0 || !overflowLineDue(port, now)) return;
  sw_log_writeWithLevel(SW_LOG_WARN, __FILE_NAME__, __LINE__,
                        "\"%s\" serial port receiving buffer overflow, %u more bytes discarded!",
                        port->devicePath, static_cast<unsigned>(port->droppedSinceLine));
  port->droppedSinceLine = 0;
  port->lastOverflowLineMs = now;
}

// One line per second at most: the first overflow after a quiet second names
// its byte, the following ones are counted and reported once a second.
void noteOverflow(serial_port_t* port) {
  // If the first overflow comes at 5000 ms, it gets its own line. Those up to 5999 are only
  // counted, and one at 6000 is counted and then reported with the rest. The caller must come here
  // before it shifts the buffer, because the first line prints the byte at index 0.
  int64_t now = monotonicMs();
  if (port->droppedSinceLine == 0 && overflowLineDue(port, now)) {
    sw_log_writeWithLevel(
        SW_LOG_WARN, __FILE_NAME__, __LINE__,
        "\"%s\" serial port receiving buffer overflow, the earliest one byte(%02x) will discard!",
        port->devicePath, static_cast<unsigned char>(port->recvBuffer[0]));
    port->lastOverflowLineMs = now;
    return;
  }
  port->droppedSinceLine++;
  flushOverflowCount(port, now);
}

int32_t idleResult(serial_port_t* port) {
  // Without this, the last count of a noisy spell would stay unreported until the next overflow.
  // If the second is not over yet, a later idle pass writes the line.
  if (port->droppedSinceLine != 0) flushOverflowCount(port, monotonicMs());
  return port->onIdle ? port->onIdle(port, port->userValue) : 1;
}

// One call drains every byte that is ready, then hands the quiet line to onIdle.
int32_t recvProc(void* arg, int32_t /*userValue*/) {
  auto* port = static_cast<serial_port_t*>(arg);
  for (;;) {
    // Tested before each byte, so a line that never falls quiet cannot keep the loop running after
    // the thread has ended.
    if (!sw_thrd_isAlive(port->recvThread)) return -1;
    fd_set rset;
    // A timeout of 0 makes this a poll: it returns 0 at once when no byte is waiting, and that is
    // what counts as idle.
    int r = sw_tcp_select(port->fd, &rset, nullptr, nullptr, 0);
    if (r == 0) return idleResult(port);
    if (r < 0) {
      if (errno == EINTR) return 1;
      sw_log_writeWithLevel(SW_LOG_FATAL, __FILE_NAME__, __LINE__,
                            "select error(%s), \"%s\" serial port receiving thread abort!!!",
                            std::strerror(errno), port->devicePath);
      return -1;
    }
    if (!FD_ISSET(port->fd, &rset)) return 1;

    if (port->recvBytes >= SERIAL_RECV_BUFFER_SIZE) {
      noteOverflow(port);
      // Shifts the data down by one to free the last place: a full buffer of four holding "abcd"
      // would read "bcde" after the next byte. The ranges overlap, so memcpy would not do.
      std::memmove(port->recvBuffer, port->recvBuffer + 1, SERIAL_RECV_BUFFER_SIZE - 1);
      port->recvBytes = SERIAL_RECV_BUFFER_SIZE - 1;
    }
    // A read that returns 0 leaves errno alone, so an old ETIMEDOUT could pass for a quiet line.
    // With errno cleared, a plain 0 from a ready descriptor ends in the error below.
    errno = 0;
    // Reading single bytes lets onRecv see the buffer after each one, so it can act on the exact
    // byte that completes a frame.
    ssize_t n = read(port->fd, port->recvBuffer + port->recvBytes, 1);
    if (n == 1) {
      port->recvBytes++;
      if (port->onRecv != nullptr) {
        int32_t cr = port->onRecv(port, port->userValue);
        // A negative answer from onRecv ends this call and becomes its result; zero or above goes
        // on to the next byte.
        if (cr < 0) return cr;
      }
      continue;
    }
    if (n == 0 && errno == ETIMEDOUT) return idleResult(port);
    // A signal landing in the read is as harmless as one landing in the poll.
    if (n < 0 && errno == EINTR) return 1;
    sw_log_writeWithLevel(SW_LOG_FATAL, __FILE_NAME__, __LINE__,
                          "read one byte error(ret=%d, errno=%d), \"%s\" serial port receiving "
                          "thread abort!!!",
                          static_cast<int>(n), errno, port->devicePath);
    return -1;
  }
}

}  // namespace

extern "C" {

serial_port_t* serial_open(const char* devicePath, int baudRate, const char* parityName,
                           serial_callback_t onRecv, serial_callback_t onIdle, int32_t userValue) {
  if (devicePath == nullptr) return nullptr;
  auto* port = static_cast<serial_port_t*>(SW_CALLOC(sizeof(serial_port_t)));
  if (port == nullptr) return nullptr;
  // Zero is a valid descriptor, and serial_close closes whatever is 0 or above, so -1 has to mark
  // a port not yet opened.
  port->fd = -1;
  std::snprintf(port->devicePath, sizeof port->devicePath, "%s", devicePath);

  // Both are declared before the first goto, because C++ does not allow a jump to `fail` past an
  // initialised variable.
  speed_t speed = B0;
  termios tio{};
  port->fd = open(port->devicePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // LOCK_NB makes a second opener fail at once instead of waiting. It fails before termiosSaved is
  // set, so its clean-up leaves the line settings of the current holder alone.
  if (port->fd < 0 || flock(port->fd, LOCK_EX | LOCK_NB) != 0 ||
      tcgetattr(port->fd, &port->savedTermios) != 0)
    goto fail;
  port->termiosSaved = 1;
  // Non-blocking was only for the open itself (no waiting on carrier detect).
  if (fcntl(port->fd, F_SETFL, 0) != 0) goto fail;
  port->baudRate = baudRate;
  if (!speedFor(baudRate, &speed)) goto fail;

  // Raw 8N1, receiver on, modem lines ignored; a read gives up after 0.1 s.
  tio.c_cflag = speed | CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;
  // Case does not matter, and a null or unknown name falls through to no parity.
  if (parityName != nullptr && strcasecmp(parityName, "odd") == 0) {
    tio.c_cflag |= PARENB | PARODD;
    // Parity is checked, but neither IGNPAR nor PARMRK is set, so a byte that fails the check
    // arrives as 0x00 instead of vanishing.
    tio.c_iflag |= INPCK;
    std::strcpy(port->parity, "odd");
  } else if (parityName != nullptr && strcasecmp(parityName, "even") == 0) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
    std::strcpy(port->parity, "even");
  } else {
    tio.c_iflag |= IGNPAR;
    std::strcpy(port->parity, "no");
  }
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tcflush(port->fd, TCIOFLUSH);
  if (tcsetattr(port->fd, TCSANOW, &tio) != 0) goto fail;

  std::snprintf(port->logPrefix, sizeof port->logPrefix, "[%s:%d(%s parity)]", port->devicePath,
                port->baudRate, port->parity);
  port->dumpText = static_cast<char*>(SW_CALLOC(kDumpTextSize));
  if (port->dumpText == nullptr) goto fail;

  // The callbacks and their value must be in place before the thread runs, since recvProc reads
  // them without a lock.
  port->onRecv = onRecv;
  port->onIdle = onIdle;
  port->userValue = userValue;
  port->recvThread = sw_thrd_create(port->devicePath, kRecvThreadPriority, kRecvThreadStack,
                                    recvProc, port, userValue);
  if (port->recvThread == nullptr) goto fail;
  // Resumed only after recvThread is stored and checked, because recvProc reads that field on
  // every pass.
  sw_thrd_resume(port->recvThread);
  return port;

fail:
  // One exit serves every failed step: fd and termiosSaved tell serial_close how far the opening
  // got.
  serial_close(port, 0);
  return nullptr;
}

void serial_close(serial_port_t* port, int timeoutMs) {
  if (port == nullptr) return;
  // The thread goes first, since recvProc and its callbacks use the descriptor, the dump text and
  // the port itself, all released below.
  sw_thrd_destroy(port->recvThread, timeoutMs);
  port->recvThread = nullptr;
  SW_FREE(port->dumpText);
  port->dumpText = nullptr;
  if (port->fd >= 0) {
    // Must come before close, as it needs the open descriptor.
    if (port->termiosSaved) tcsetattr(port->fd, TCSANOW, &port->savedTermios);
    close(port->fd);  // also drops the advisory lock
    port->fd = -1;
  }
  SW_FREE(port);
}

int serial_send_data(serial_port_t* port, const void* data, int length) {
  if (port == nullptr || port->fd < 0 || length < 0 || (data == nullptr && length > 0)) return -1;
  // write may take fewer bytes than asked. The count is returned as it is, so the caller has to
  // compare it with `length` and send the rest.
  return static_cast<int>(write(port->fd, data, static_cast<size_t>(length)));
}

// Points into the port, not at a copy: the content changes as bytes arrive, and the pointer ends
// with serial_close.
char* serial_get_recv_buffer(serial_port_t* port) { return port ? port->recvBuffer : nullptr; }

int serial_get_recv_buffer_bytes(serial_port_t* port) { return port ? port->recvBytes : -1; }

void serial_clear_recv_buffer(serial_port_t* port) {
  if (port == nullptr) return;
  // Resetting the count alone would leave old bytes behind the new ones, and a caller reading the
  // buffer as text would run on into the previous frame.
  std::memset(port->recvBuffer, 0, SERIAL_RECV_BUFFER_SIZE);
  port->recvBytes = 0;
}

const char* serial_get_log_prefix(serial_port_t* port) { return port ? port->logPrefix : nullptr; }

void serial_printf_recv_buffer(serial_port_t* port, int level) {
  if (port == nullptr || port->dumpText == nullptr) return;
  static const char kHex[] = "0123456789abcdef";
  // The port has a single dump text, so two dumps of the same port must not overlap.
  char* out = port->dumpText;
  // The prefix has at most 191 characters, the fixed words 37 and the count 11, so n stays within
  // 239. The ":\n" then still fits in the 256 reserved for the header.
  int n = std::snprintf(out, kDumpTextSize, "%s the received buffer has %d bytes (hex)",
                        port->logPrefix, port->recvBytes);
  char* p = out + n;
  if (port->recvBytes <= 0) {
    *p++ = '.';
  } else {
    *p++ = ':';
    *p++ = '\n';
    for (int i = 0; i < port->recvBytes; ++i) {
      // Unsigned, so that the shift gives an index from 0 to 15: 0xa5 becomes "a5", where a signed
      // char would index before the table.
      auto b = static_cast<unsigned char>(port->recvBuffer[i]);
      *p++ = kHex[b >> 4];
      *p++ = kHex[b & 0x0f];
    }
  }
  *p = '\0';
  sw_log_writeWithLevel(level, __FILE_NAME__, -1, "%s", out);
}

int serial_recvThrd_isAlive(serial_port_t* port) {
  return port ? sw_thrd_isAlive(port->recvThread) : 0;
}

void serial_recvThrd_pause(serial_port_t* port) {
  if (port != nullptr) sw_thrd_pause(port->recvThread);
}

void serial_recvThrd_resume(serial_port_t* port) {
  if (port != nullptr) sw_thrd_resume(port->recvThread);
}

int sw_tcp_select(int fd, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, int ms) {
  // FD_SET past the set's 1024 bits would write outside it.
  if (fd < 0 || fd >= FD_SETSIZE) {
    // Callers report failures through errno, so it is set here as a failing select would set it.
    errno = EBADF;
    return -1;
  }
  // Each set passed in is cleared and filled with this one descriptor, so callers need not prepare
  // it; null sets are not watched.
  for (fd_set* s : {readSet, writeSet, errorSet}) {
    if (s != nullptr) {
      FD_ZERO(s);
      FD_SET(fd, s);
    }
  }
  timeval tv{};
  timeval* tvp = nullptr;
  // A negative time leaves the pointer null, and select then waits without limit. 1500 becomes 1 s
  // and 500000 µs.
  if (ms >= 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    tvp = &tv;
  }
  return select(fd + 1, readSet, writeSet, errorSet, tvp);
}

}  // extern "C"
