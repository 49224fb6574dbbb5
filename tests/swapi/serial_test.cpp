/*
 * Opens a serial port on the slave side of a pseudo-terminal and checks what its callers can
 * observe: received bytes, idle calls, line settings, locking, log lines and result codes. Tests
 * write to the master, the port's receive thread calls functions such as lineConsumer, and these
 * leave their findings in the Seen object behind g_seen. The test thread polls the atomic counters
 * until the expected calls have come, then compares the records. A SeenScope must be declared
 * before its Port: locals are destroyed in reverse order, and the port must close while g_seen
 * still points to something.
 */
#include "swapi/subjects/serial/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace std::chrono_literals;
using testsupport::Consistently;
using testsupport::Eventually;

// Loops because write may take only part of the data, and tries again after a signal. A failed
// ASSERT here ends only this helper, so the calling test runs on to its own checks.
void writeAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    ASSERT_GT(w, 0) << std::strerror(errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A pseudo-terminal standing in for the device: the port opens the slave by its
// path, the test plays the device on the master. The port must be closed before
// the master, or the receive thread sees the hang-up as a read error.
class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0) << std::strerror(errno);
    path_ = name;
    testsupport::ClearLog();
  }
  void TearDown() override {
    close(slave_);
    close(master_);
  }

  // Returns a raw pointer that the caller owns, or null when the port refuses. Inside the tests
  // this name hides the system's open, which is why the lock test writes ::open.
  serial_port_t* open(serial_callback_t onRecv, serial_callback_t onIdle, int baud = 115200,
                      const char* parity = "none") {
    return serial_open(path_.c_str(), baud, parity, onRecv, onIdle, 0);
  }

  int master_ = -1;
  int slave_ = -1;  // keeps the line up and lets the test read its settings
  std::string path_;
};

struct PortCloser {
  // unique_ptr skips its deleter for null, so a failed open is never passed to serial_close.
  void operator()(serial_port_t* p) const { serial_close(p, 3000); }
};
// Closes the port even when an assertion ends the test early.
using Port = std::unique_ptr<serial_port_t, PortCloser>;

// What the callbacks saw; one instance per test, reached through a global
// because the callbacks get only the port and the user value.
struct Seen {
  // Guards the two vectors and bytes, which the receive thread fills while the test thread may
  // read them. The atomics are polled without it.
  std::mutex mu;
  std::vector<int> countsAtRecv;
  std::vector<std::string> messages;
  std::string bytes;
  std::atomic<int> recvCalls{0};
  std::atomic<int> idleCalls{0};
  std::atomic<int> lastCount{0};
  std::atomic<int> firstByte{-1};
  std::atomic<bool> dumpNow{false};
};
Seen* g_seen = nullptr;

struct SeenScope {
  Seen seen;
  SeenScope() { g_seen = &seen; }
  ~SeenScope() { g_seen = nullptr; }
};

// Collects one byte at a time and consumes a message at each newline.
int32_t lineConsumer(serial_port_t* port, int32_t) {
  // The count already includes the byte that caused this call, so the newest one sits at n - 1.
  int n = serial_get_recv_buffer_bytes(port);
  const char* buf = serial_get_recv_buffer(port);
  std::lock_guard lk(g_seen->mu);
  // Counted while mu is held and before the records are written: a test that sees its expected
  // count and then locks mu waits until this call has finished recording.
  g_seen->recvCalls++;
  g_seen->countsAtRecv.push_back(n);
  g_seen->bytes.push_back(buf[n - 1]);
  if (buf[n - 1] == '\n') {
    g_seen->messages.emplace_back(buf);  // the buffer always reads as a text
    serial_clear_recv_buffer(port);
  }
  return 0;
}

int32_t countIdle(serial_port_t*, int32_t) {
  g_seen->idleCalls++;
  return 1;
}

TEST_F(SerialTest, BytesReachOnRecvOneByOneAndSendingWrites) {
  SeenScope s;
  Port guard(open(lineConsumer, countIdle));
  serial_port_t* port = guard.get();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(serial_recvThrd_isAlive(port), 1);

  writeAll(master_, "ab\ncd\n", 6);
  ASSERT_TRUE(Eventually([&] { return g_seen->recvCalls == 6; }, 20s));
  {
    std::lock_guard lk(g_seen->mu);
    EXPECT_EQ(g_seen->countsAtRecv, (std::vector<int>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(g_seen->messages, (std::vector<std::string>{"ab\n", "cd\n"}));
  }

  // Every byte value passes untouched: no flow control, no CR/NL mapping.
  std::string all;
  // Newline is left out because lineConsumer would end a message on it. The 255 other values, zero
  // among them, arrive as one run.
  for (int i = 0; i < 256; ++i)
    if (i != '\n') all.push_back(static_cast<char>(i));
  writeAll(master_, all.data(), all.size());
  ASSERT_TRUE(Eventually([&] { return g_seen->recvCalls == 6 + 255; }, 20s));
  {
    std::lock_guard lk(g_seen->mu);
    EXPECT_EQ(g_seen->bytes.substr(6), all);
  }

  EXPECT_EQ(serial_send_data(port, "AT\r\n", 4), 4);
  char got[8] = {};
  size_t have = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        ssize_t r = read(master_, got + have, 4 - have);
        if (r > 0) have += static_cast<size_t>(r);
        return have == 4;
      },
      20s));
  EXPECT_STREQ(got, "AT\r\n");
  guard.reset();
}

TEST_F(SerialTest, QuietLineCallsOnIdleAboutOncePerMillisecond) {
  SeenScope s;
  Port guard(open(lineConsumer, countIdle));
  serial_port_t* port = guard.get();
  ASSERT_NE(port, nullptr);
  int before = g_seen->idleCalls;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The counter is read before the clock, so secs covers the whole span in which these calls came.
  // The upper limit grows with real time: a sleep stretched to 1.2 s allows 1250 calls.
  int calls = g_seen->idleCalls - before;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  guard.reset();
  EXPECT_GE(calls, 50) << "far fewer than one per millisecond";
  EXPECT_LE(calls, static_cast<int>(1000 * secs) + 50) << "more than one per millisecond";
}

TEST_F(SerialTest, OnlyTheListedSpeedsAreAccepted) {
  // Linux has termios constants for 460800 and 921600, yet the port must refuse them too; -9600
  // and 115201 are near misses of accepted speeds.
  for (int baud : {14400, 460800, -9600, 1, 115201, 921600})
    EXPECT_EQ(open(nullptr, nullptr, baud), nullptr) << baud;

  struct {
    int baud;
    speed_t speed;
  } ok[] = {{9600, B9600}, {115200, B115200}, {230400, B230400}, {50, B50}};
  for (const auto& c : ok) {
    Port guard(open(nullptr, nullptr, c.baud));
    serial_port_t* port = guard.get();
    ASSERT_NE(port, nullptr) << c.baud;
    termios tio{};
    // Terminal settings belong to the device and not to a descriptor, so slave_ shows what the
    // port set through its own.
    tcgetattr(slave_, &tio);
    EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.baud;
    guard.reset();
  }
}

TEST_F(SerialTest, ParityWordsAndRawSettings) {
  termios original{};
  ASSERT_EQ(tcgetattr(slave_, &original), 0);
  // Upper case counts like lower case, while an unknown word and null both fall back to no parity
  // instead of failing the open.
  struct {
    const char* word;
    tcflag_t cflagParity;
    tcflag_t iflag;
    const char* prefixTail;
  } cases[] = {
      {"ODD", PARENB | PARODD, INPCK, ":9600(odd parity)]"},
      {"even", PARENB, INPCK, ":9600(even parity)]"},
      {"none", 0, IGNPAR, ":9600(no parity)]"},
      {"mark", 0, IGNPAR, ":9600(no parity)]"},
      {nullptr, 0, IGNPAR, ":9600(no parity)]"},
  };
  for (const auto& c : cases) {
    const char* word = c.word ? c.word : "(null)";
    Port guard(open(nullptr, nullptr, 9600, c.word));
    serial_port_t* port = guard.get();
    ASSERT_NE(port, nullptr) << word;
    EXPECT_EQ(std::string(serial_get_log_prefix(port)), "[" + path_ + c.prefixTail) << word;
    termios tio{};
    ASSERT_EQ(tcgetattr(slave_, &tio), 0);
    // A pty always reports PARENB clear (it has no line to check), so only the
    // odd/even choice and the input checking show here.
    EXPECT_EQ(tio.c_cflag & PARODD, c.cflagParity & PARODD) << word;
    // The mask also holds IXON, ICRNL and ISTRIP, which no case lists, so the comparison requires
    // them to be off.
    EXPECT_EQ(tio.c_iflag & (INPCK | IGNPAR | IXON | ICRNL | ISTRIP), c.iflag) << word;
    EXPECT_EQ(tio.c_cflag & (CSIZE | CSTOPB | CREAD | CLOCAL), CS8 | CREAD | CLOCAL) << word;
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << word;
    EXPECT_EQ(tio.c_oflag & OPOST, 0u) << word;
    // With VMIN 0 and VTIME 1 a read gives up after a tenth of a second without input, so it
    // cannot block for good.
    EXPECT_EQ(tio.c_cc[VMIN], 0) << word;
    EXPECT_EQ(tio.c_cc[VTIME], 1) << word;
    guard.reset();

    termios restored{};
    ASSERT_EQ(tcgetattr(slave_, &restored), 0);
    EXPECT_EQ(restored.c_lflag, original.c_lflag) << "closing restores the old settings";
    EXPECT_EQ(restored.c_cflag, original.c_cflag);
  }
}

TEST_F(SerialTest, APortLockedByAnotherProcessCannotBeOpened) {
  // ready carries the child's lock result; release keeps the child alive with its lock until the
  // parent closes the write end. The child closes its own copy of that end first, since its read
  // would otherwise never see the end of the pipe.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    close(release[1]);
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  // With this copy closed, a child that dies before writing makes the read below return 0 instead
  // of hanging the test.
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  EXPECT_EQ(open(nullptr, nullptr), nullptr);

  // Ends the child's read, and its exit drops the lock. waitpid makes sure that has happened
  // before the next open is tried.
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  Port guard(open(nullptr, nullptr));
  serial_port_t* port = guard.get();
  EXPECT_NE(port, nullptr) << "the lock went with its holder";
  // A flock lock belongs to one open of the file and not to the process, so the same process can
  // be refused as well.
  EXPECT_EQ(open(nullptr, nullptr), nullptr) << "and a second open here is refused too";
  guard.reset();
}

// Keeps every byte, so the buffer fills up.
int32_t hoarder(serial_port_t* port, int32_t) {
  g_seen->recvCalls++;
  g_seen->lastCount = serial_get_recv_buffer_bytes(port);
  g_seen->firstByte = static_cast<unsigned char>(serial_get_recv_buffer(port)[0]);
  return 0;
}

TEST_F(SerialTest, AFullBufferDropsTheEarliestBytesWithAtMostOneWarningASecond) {
  SeenScope s;
  Port guard(open(hoarder, nullptr));
  serial_port_t* port = guard.get();
  ASSERT_NE(port, nullptr);
  // Line noise without a frame end: every byte beyond the buffer drops one.
  constexpr int kExtra = 20000;
  std::vector<unsigned char> data(SERIAL_RECV_BUFFER_SIZE + kExtra);
  // Values run from 1 to 251 and repeat, so the front of the buffer shows which bytes were
  // dropped: after 20000 drops it must hold data[20000], which is 20000 % 251 + 1 = 172. data[0]
  // is set apart because the first warning quotes it as ab.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251 + 1);
  data[0] = 0xab;
  auto start = std::chrono::steady_clock::now();
  writeAll(master_, data.data(), data.size());
  ASSERT_TRUE(Eventually([&] { return g_seen->recvCalls == static_cast<int>(data.size()); }, 120s));

  EXPECT_EQ(g_seen->lastCount, SERIAL_RECV_BUFFER_SIZE);
  EXPECT_EQ(g_seen->firstByte, data[kExtra]);
  // The first drop is named; the others are counted, one line a second.
  auto dropped = [] {
    long n = 0;
    for (const auto& l : testsupport::CapturedLog()) {
      auto at = l.message.find(" more bytes discarded!");
      if (at == std::string::npos) continue;
      // Finds the number before the text by going back to the previous space. With no space, npos
      // + 1 wraps to 0 and the number starts the message.
      auto from = l.message.rfind(' ', at - 1) + 1;
      n += std::stol(l.message.substr(from, at - from));
    }
    return n;
  };
  // The warning that quotes a byte accounts for one drop, which leaves 19999 for the counted
  // lines. The last of these may come after the last byte, hence the wait.
  ASSERT_TRUE(Eventually([&] { return dropped() == kExtra - 1; }, 10s)) << dropped();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - start).count();
  // seconds is cut to a whole number, so the 2 covers the lost fraction and the line written at
  // the first drop: 3.4 s allows 5 lines.
  EXPECT_LE(testsupport::CountLog("serial port receiving buffer overflow"), seconds + 2);
  auto log = testsupport::CapturedLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].level, "warn");
  EXPECT_EQ(log[0].message, "\"" + path_ +
                                "\" serial port receiving buffer overflow, the earliest one "
                                "byte(ab) will discard!");
  guard.reset();
}

int32_t stopAtOnce(serial_port_t*, int32_t) {
  g_seen->recvCalls++;
  return -1;
}

TEST_F(SerialTest, ACallbackReturningMinusOneEndsTheReceiveThread) {
  SeenScope s;
  Port guard(open(stopAtOnce, nullptr));
  serial_port_t* port = guard.get();
  ASSERT_NE(port, nullptr);
  writeAll(master_, "x", 1);
  ASSERT_TRUE(Eventually([&] { return serial_recvThrd_isAlive(port) == 0; }, 20s));
  // Sent only after the thread has ended, so these bytes find no reader.
  writeAll(master_, "yz", 2);
  EXPECT_TRUE(Consistently([&] { return g_seen->recvCalls == 1; }, std::chrono::milliseconds(100)));
  int pending = 0;
  ASSERT_EQ(ioctl(slave_, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 2) << "later bytes stay unread";
  EXPECT_EQ(serial_send_data(port, "ok", 2), 2) << "the port itself stays open";
  guard.reset();
}

int32_t dumpOnNewline(serial_port_t* port, int32_t) {
  int n = serial_get_recv_buffer_bytes(port);
  if (serial_get_recv_buffer(port)[n - 1] == '\n') {
    serial_printf_recv_buffer(port, 1);
    serial_clear_recv_buffer(port);
    // Counted last, so a test that sees the count knows the dump has been logged and the buffer
    // cleared.
    g_seen->recvCalls++;
  }
  return 0;
}

TEST_F(SerialTest, HexDumpOfTheBuffer) {
  SeenScope s;
  Port guard(open(dumpOnNewline, nullptr));
  serial_port_t* port = guard.get();
  ASSERT_NE(port, nullptr);
  const std::string prefix = serial_get_log_prefix(port);

  // The buffer belongs to the receive thread: others pause it to look.
  serial_recvThrd_pause(port);
  serial_printf_recv_buffer(port, 2);
  serial_recvThrd_resume(port);
  writeAll(master_, "\x01\xab\n", 3);
  ASSERT_TRUE(Eventually([&] { return g_seen->recvCalls == 1; }, 20s));
  guard.reset();

  auto log = testsupport::CapturedLog();
  // SetUp cleared the log before the port opened, so the exact count also shows that opening and
  // closing logged nothing.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, "info");
  EXPECT_EQ(log[0].line, -1) << "no source prefix";
  EXPECT_EQ(log[0].message, prefix + " the received buffer has 0 bytes (hex).");
  EXPECT_EQ(log[1].level, "debug");
  EXPECT_EQ(log[1].message, prefix + " the received buffer has 3 bytes (hex):\n01ab0a");
}

TEST_F(SerialTest, BadInputGetsResultCodesNotCrashes) {
  EXPECT_EQ(serial_open(nullptr, 9600, "none", nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(serial_open("/nonexistent/tty", 9600, "none", nullptr, nullptr, 0), nullptr);
  // An ordinary file has no terminal settings, so the port must refuse it. mkstemp writes the
  // final name into this array.
  char notATty[] = "/tmp/serial_test_XXXXXX";
  int fd = mkstemp(notATty);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(serial_open(notATty, 9600, "none", nullptr, nullptr, 0), nullptr);
  close(fd);
  unlink(notATty);

  EXPECT_EQ(serial_send_data(nullptr, "x", 1), -1);
  EXPECT_EQ(serial_get_recv_buffer(nullptr), nullptr);
  EXPECT_EQ(serial_get_recv_buffer_bytes(nullptr), -1);
  EXPECT_EQ(serial_get_log_prefix(nullptr), nullptr);
  EXPECT_EQ(serial_recvThrd_isAlive(nullptr), 0);
  serial_recvThrd_pause(nullptr);
  serial_recvThrd_resume(nullptr);
  serial_clear_recv_buffer(nullptr);
  serial_printf_recv_buffer(nullptr, 2);
  serial_close(nullptr, 0);

  Port guard(open(nullptr, nullptr));
  serial_port_t* port = guard.get();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(serial_send_data(port, "x", -1), -1);
  EXPECT_EQ(serial_send_data(port, nullptr, 4), -1);
  EXPECT_EQ(serial_send_data(port, "x", 0), 0);
  EXPECT_EQ(serial_get_recv_buffer_bytes(port), 0);
  EXPECT_STREQ(serial_get_recv_buffer(port), "");
  guard.reset();

  // The sets go in without FD_ZERO, so the call must prepare them itself. A descriptor of
  // FD_SETSIZE or more lies past the end of an fd_set and has to be refused before it is added.
  fd_set r, w;
  EXPECT_EQ(sw_tcp_select(-1, &r, nullptr, nullptr, 0), -1);
  EXPECT_EQ(sw_tcp_select(FD_SETSIZE + 10, &r, &w, nullptr, 0), -1);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  writeAll(p[1], "z", 1);
  EXPECT_EQ(sw_tcp_select(p[0], &r, nullptr, nullptr, -1), 1);
  EXPECT_TRUE(FD_ISSET(p[0], &r));
  EXPECT_EQ(sw_tcp_select(p[1], nullptr, &w, nullptr, 1000), 1);
  close(p[0]);
  close(p[1]);
}

TEST_F(SerialTest, PausedReceiverLeavesBytesForLater) {
  SeenScope s;
  Port guard(open(lineConsumer, countIdle));
  serial_port_t* port = guard.get();
  ASSERT_NE(port, nullptr);
  serial_recvThrd_pause(port);
  // The pause takes effect after the receive step under way: a parked thread
  // calls no more idle callbacks, a working one about one a millisecond.
  ASSERT_TRUE(Eventually(
      [&] {
        const int idle = g_seen->idleCalls;
        return Consistently([&] { return g_seen->idleCalls == idle; },
                            std::chrono::milliseconds(30));
      },
      20s));
  writeAll(master_, "hi\n", 3);
  // Bytes sent during the pause wait in the terminal and come one by one after the resume: three
  // calls, one message.
  EXPECT_TRUE(Consistently([&] { return g_seen->recvCalls == 0; }, std::chrono::milliseconds(100)));
  serial_recvThrd_resume(port);
  ASSERT_TRUE(Eventually([&] { return g_seen->recvCalls == 3; }, 20s));
  {
    std::lock_guard lk(g_seen->mu);
    EXPECT_EQ(g_seen->messages, std::vector<std::string>{"hi\n"});
  }
  guard.reset();
}

}  // namespace
