// Measures the serial receive path on a pseudo-terminal:
//  - bytes/s into a no-op onRecv, next to a plain blocking read loop on the same
//    kind of pty (one byte per read, and 4 KiB per read);
//  - CPU time per second spent by one open, quiet port (its 1 ms idle polling).
// Prints its rows as JSON lines (bench_row.h).
// Usage: serial_bench [megabytes=4] [idle seconds=5]
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_row.h"
#include "swapi/subjects/serial/serial.h"

// The driver level logs through the application; here to stderr.
extern "C" void LogFromApp(const char* level, const char*, int, const char* message) {
  std::fprintf(stderr, "[%s] %s\n", level, message);
  // _Exit ends the process at once, without running destructors or exit handlers while other
  // threads may still be at work.
  if (std::string(level) == "fatal") std::_Exit(1);
}

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> g_received{0};
std::atomic<long> g_idleCalls{0};

int32_t noopRecv(serial_port_t* port, int32_t) {
  // Counts calls, and viaSerialPort compares the count with a number of bytes, so the measurement
  // relies on one call per received byte. Relaxed order is enough because no other data is handed
  // over through the counter.
  g_received.fetch_add(1, std::memory_order_relaxed);
  // Only keeps the buffer from overflowing; clearing zeroes all of it.
  if (serial_get_recv_buffer_bytes(port) >= 65000) serial_clear_recv_buffer(port);
  return 0;
}

int32_t quietIdle(serial_port_t*, int32_t) {
  g_idleCalls.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall-clock rate and CPU time of the whole process (writer included) per byte.
struct Rate {
  double bytesPerSec;
  double cpuNsPerByte;
};

// Holds both ends open for the whole measurement. The slave descriptor kept here means that the
// terminal still has an open slave after serial_close, until the destructor runs.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      std::perror("openpty");
      std::exit(1);
    }
    path = name;
  }
  ~Pty() {
    close(slave);
    close(master);
  }
};

// Runs on its own thread because write blocks once the pty's buffer is full, so the reader sets
// the pace. Short writes are continued: 10000 bytes go out as 4096, 4096 and 1808 if each write is
// taken whole.
void writeAll(int fd, long total) {
  std::vector<char> chunk(4096, 'x');
  long left = total;
  while (left > 0) {
    ssize_t w = write(fd, chunk.data(), static_cast<size_t>(std::min<long>(left, 4096)));
    if (w > 0) left -= w;
  }
}

Rate viaSerialPort(long total) {
  Pty pty;
  // Reset before the port opens, since its callback may run from then on.
  g_received = 0;
  serial_port_t* port = serial_open(pty.path.c_str(), 230400, "none", noopRecv, quietIdle, 0);
  if (port == nullptr) {
    std::fprintf(stderr, "serial_open failed\n");
    std::exit(1);
  }
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  std::thread writer(writeAll, pty.master, total);
  while (g_received.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Both clocks are read before the join and the close, so that shutting down is not charged to
  // the transfer.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  writer.join();
  serial_close(port, 3000);
  // Half a second of CPU time for 4 MiB gives 119 ns per byte.
  return {static_cast<double>(total) / secs, 1e9 * cpu / static_cast<double>(total)};
}

Rate plainReadLoop(long total, size_t chunk) {
  Pty pty;
  termios tio{};
  tcgetattr(pty.slave, &tio);
  // In the default line mode a read would wait for a newline, and the writer sends only 'x', so
  // the loop would never get its data. Raw mode also turns off echo.
  cfmakeraw(&tio);
  tcsetattr(pty.slave, TCSANOW, &tio);
  std::vector<char> buf(chunk);
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  std::thread writer(writeAll, pty.master, total);
  long got = 0;
  while (got < total) {
    ssize_t r = read(pty.slave, buf.data(), chunk);
    if (r > 0) got += r;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  writer.join();
  return {static_cast<double>(total) / secs, 1e9 * cpu / static_cast<double>(total)};
}

}  // namespace

int main(int argc, char** argv) {
  long total = (argc > 1 ? std::atol(argv[1]) : 4) * 1024 * 1024;
  int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 5;

  Rate port = viaSerialPort(total);
  Rate plain1 = plainReadLoop(total, 1);
  Rate plain4k = plainReadLoop(total, 4096);
  char note[200];
  std::snprintf(note, sizeof note,
                "baseline: a plain read loop, one byte per read (4 KiB per read: %.0f bytes/s); "
                "CPU per byte, whole process: %.0f ns, plain loop %.0f ns",
                plain4k.bytesPerSec, port.cpuNsPerByte, plain1.cpuNsPerByte);
  bench::Print({.figure = "Serial: bytes into a no-op receive callback",
                .unit = "bytes/s",
                .station = bench::Round(port.bytesPerSec, 0),
                .baseline = bench::Round(plain1.bytesPerSec, 0),
                .note = note});

  Pty pty;
  g_idleCalls = 0;
  serial_port_t* quiet = serial_open(pty.path.c_str(), 115200, "none", noopRecv, quietIdle, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long calls0 = g_idleCalls.load();
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  long calls = g_idleCalls.load() - calls0;
  serial_close(quiet, 3000);
  std::snprintf(note, sizeof note, "the mandated 1 ms poll; %.0f idle calls per second",
                static_cast<double>(calls) / wall);
  bench::Print({.figure = "Serial: one quiet open port",
                .unit = "ms CPU/s",
                .station = bench::Round(1000 * cpu / wall, 2),
                .note = note});
  return 0;
}
