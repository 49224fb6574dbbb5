/*
 * Runs TCP, HTTP and NTP servers on loopback ports picked by the kernel. The HTTP and NTP servers
 * bind in the constructor and then serve from a thread of their own, which polls in 50 ms slices
 * so that it notices a stop request; the destructor stops and joins it before closing the socket.
 * Chronyd is a child process instead: its constructor writes a config, spawns the daemon and
 * queries it until it answers, and its destructor terminates and reaps it.
 */
#include "loopback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "netmgr/sntp.h"
#include "support/files.h"

extern char** environ;

namespace netmgr_test {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Binds a socket of `type` to 127.0.0.1 on a port the kernel picks.
int BindLoopback(int type, uint16_t* port) {
  // Close-on-exec keeps the test's sockets out of the chronyd child.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  // Binding to port 0 leaves the address as passed in, so the chosen port has to be asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A timeout and a poll error both give false, so callers simply go round again or give up.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// NTP counts seconds from 1900, Unix from 1970, hence the offset; the low 32 bits hold the
// fraction in units of 2^-32 s. Half a second becomes (500000000 << 32) / 1000000000 = 0x80000000.
// The epoch itself maps to 0, which marks the time as not set.
uint64_t ToNtp(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000 + 2208988800LL) & 0xffffffffULL;
  uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000ULL;
  return (secs << 32) | frac;
}

void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

// TCP and UDP ports are separate spaces, so pass the socket type that will use the port.
uint16_t UnusedPort(int type) {
  uint16_t port = 0;
  close(BindLoopback(type, &port));
  return port;
}

TcpListener::TcpListener() {
  fd_ = BindLoopback(SOCK_STREAM, &port_);
  listen(fd_, 16);
}
TcpListener::~TcpListener() { close(fd_); }
bool TcpListener::connected() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

HttpRedirectServer::HttpRedirectServer() {
  fd_ = BindLoopback(SOCK_STREAM, &port_);
  listen(fd_, 16);
  // Started last, because Serve uses fd_ at once.
  thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
}
HttpRedirectServer::~HttpRedirectServer() {
  thread_.request_stop();
  // Joining before the close keeps Serve from polling a descriptor number that may already belong
  // to something else.
  thread_.join();
  close(fd_);
}

std::string HttpRedirectServer::lastRequestLine() {
  std::lock_guard lk(mu_);
  return lastRequestLine_;
}

void HttpRedirectServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!WaitReadable(fd_, 50)) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[1024];
    // Reads up to the blank line that ends the headers, but gives up after 2 s of silence or when
    // the client closes.
    while (req.find("\r\n\r\n") == std::string::npos && WaitReadable(c, 2000)) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      lastRequestLine_ = req.substr(0, req.find("\r\n"));
    }
    std::string answer = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:" +
                         std::to_string(UnusedPort(SOCK_STREAM)) +
                         "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  }
}

FakeNtpServer::FakeNtpServer(NtpAnswer answer) : answer_(answer) {
  fd_ = BindLoopback(SOCK_DGRAM, &port_);
  thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
}
FakeNtpServer::~FakeNtpServer() {
  thread_.request_stop();
  thread_.join();
  close(fd_);
}

void FakeNtpServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!WaitReadable(fd_, 50)) continue;
    std::array<uint8_t, 512> req{};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 48) continue;
    // Counted before the silent check, so a test can see requests that get no answer.
    ++requests_;
    if (answer_.silent) continue;
    std::this_thread::sleep_for(answer_.delay);
    std::array<uint8_t, 48> reply{};
    reply[0] = (0 << 6) | (4 << 3) | 4;
    reply[1] = answer_.stratum;
    // The client's transmit time comes back as the originate time, which is how a client matches a
    // reply to its request.
    std::copy(req.begin() + 40, req.begin() + 48, reply.begin() + 24);  // originate
    PutBe64(&reply[40], ToNtp(answer_.transmit));
    if (answer_.strayFirst) {
      std::array<uint8_t, 48> stray = reply;
      // One flipped originate byte breaks the match. The stray also carries 2 January 1970, so a
      // client that wrongly accepts it ends up with an obviously wrong time.
      stray[31] ^= 0xff;
      PutBe64(&stray[40], ToNtp(std::chrono::system_clock::time_point(std::chrono::hours(24))));
      sendto(fd_, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// The machine's chronyd, else the one scripts/install-deps unpacked (Debian's
// chrony package would replace systemd-timesyncd).
static std::string ChronydPath() {
  const char* system = "/usr/sbin/chronyd";
  if (access(system, X_OK) == 0) return system;
  return FIELDRTU_SOURCE_DIR "/.cache/deps/chrony/usr/sbin/chronyd";
}

Chronyd::Chronyd() {
  const std::filesystem::path& dir = std::filesystem::path(dir_.Path());
  port_ = UnusedPort(SOCK_DGRAM);
  {
    // The inner block closes the file, so the config is fully written before chronyd reads it.
    std::ofstream conf(dir / "chrony.conf");
    conf << "local stratum 2\n"
         << "allow 127.0.0.1\n"
         << "bindaddress 127.0.0.1\n"
         << "port " << port_ << "\n"
         << "cmdport 0\n"
         << "pidfile " << (dir / "chronyd.pid").string() << "\n"
         << "driftfile " << (dir / "chrony.drift").string() << "\n";
  }
  std::string conf = (dir / "chrony.conf").string();
  std::string logFile = (dir / "chronyd.log").string();
  // -x: never touch the machine's clock; -d: foreground, log to stderr.
  std::vector<std::string> args = {ChronydPath(), "-x", "-d", "-f", conf};
  if (geteuid() == 0) args.insert(args.begin() + 3, {"-u", "root"});
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must not change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = netmgr::sntp::Query(address(), std::chrono::milliseconds(200));
    if (r && r->stratum == 2) {
      ready_ = true;
      break;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is already reaped; clearing the pid keeps the destructor from signalling a
      // process that has reused it.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Chronyd::~Chronyd() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid gives 0 while the child still runs. After 5 s SIGKILL ends it, and the blocking wait
    // then leaves no zombie.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string Chronyd::log() const {
  return testsupport::ReadFile(dir_.Path("chronyd.log"));
}

}  // namespace netmgr_test
