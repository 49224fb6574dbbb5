#include "ftp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <sstream>
#include <thread>

namespace ftpproxy {

namespace {

// How often blocked loops look at the stop flag.
constexpr int kTickMs = 100;
// How long a data port waits for the client.
constexpr int kDataAcceptMs = 60000;
// A control line longer than this is not FTP.
constexpr size_t kMaxLine = 16 * 1024;

std::string Upper(std::string s) {
  // The cast matters because toupper is undefined for negative values, which bytes above 127 have
  // where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

sockaddr_in Addr(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_ANY);
  return a;
}

int Listen(const std::string& host, int port, std::string* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets a restarted proxy bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    // Built before the close, which could overwrite errno.
    if (err) *err = "listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string LocalIp(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

int Connect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Addr(host, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  // Control lines are short; without this they could be held back waiting for earlier data to be
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Closes with a reset instead of an orderly end.
void Reset(int fd) {
  // Lingering for zero seconds makes the later close send a reset and discard unsent data. The
  // caller still has to close the descriptor.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

struct FtpProxy::Fault {
  std::string kind;  // cut, trunc, refuse, answer, garbage, hang, close, delay, drop
  std::string verb;  // upper case; "*" for any; empty for data faults
  // Bytes for cut and trunc, milliseconds for delay.
  int64_t number = 0;
  std::string text;
  int remaining = 1;  // -1: for ever
};

// One client's control connection and its twin to the server.
struct FtpProxy::Session {
  FtpProxy* proxy;
  int client;
  int server;
  std::mutex mu;              // guards pending
  std::deque<Fault> pending;  // what happens to the next replies
  Session(FtpProxy* p, int c, int s) : proxy(p), client(c), server(s) {}
  // Runs when the last shared_ptr goes, so neither direction can still be using the descriptors.
  // Untracking comes before closing because a closed number can be reused at once, and Stop would
  // then shut down someone else's socket.
  ~Session() {
    proxy->untrack(client);
    proxy->untrack(server);
    ::close(client);
    ::close(server);
  }
  // Only shuts down, which wakes the other direction out of recv; the numbers stay reserved until
  // the destructor closes them.
  void End() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

// Splits a byte stream into lines; false at the end of the stream.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool Next(std::string* line) {
    while (true) {
      // One recv may bring several lines, so the buffer is searched before more is read. The line
      // keeps its ending and can be forwarded unchanged.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return true;
      }
      // Reached only when no newline is buffered, so this limits an unfinished line. With 4096
      // bytes a read, the buffer stays within 20480.
      if (buf_.size() > kMaxLine) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      // Error and end of stream look alike to the caller, and an unfinished last line is not
      // handed out.
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

FtpProxy::FtpProxy(std::string listenHost, int listenPort, std::string upstreamHost,
                   int upstreamPort, std::function<void(const std::string&)> events)
    : listenHost_(std::move(listenHost)),
      port_(listenPort),
      upstreamHost_(std::move(upstreamHost)),
      upstreamPort_(upstreamPort),
      events_(std::move(events)) {}

FtpProxy::~FtpProxy() { Stop(); }

bool FtpProxy::Start(std::string* err) {
  listenFd_ = Listen(listenHost_, port_, err);
  if (listenFd_ < 0) return false;
  // Port 0 lets the kernel choose, so the real number is read back for Port().
  port_ = LocalPort(listenFd_);
  track(listenFd_);
  if (!tasks_.Go([this] { acceptLoop(); })) {
    if (err) *err = "cannot start a thread";
    return false;
  }
  return true;
}

void FtpProxy::Stop() {
  // Makes a repeated call, such as the destructor's after an explicit Stop, return at once.
  // Setting the flag before taking the lock leaves no gap: a socket tracked after the loop below
  // sees the flag in track.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Must wait without mu_, since the finishing threads take it in untrack and to store their
  // records.
  tasks_.Wait();
  if (listenFd_ >= 0) {
    untrack(listenFd_);
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void FtpProxy::track(int fd) {
  std::lock_guard lk(mu_);
  openFds_.push_back(fd);
  // A stop that came first has already shut the others down.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void FtpProxy::untrack(int fd) {
  std::lock_guard lk(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

void FtpProxy::event(const std::string& line) {
  // Callers hold no lock here, so the callback may itself call Apply, Commands or DataConnections.
  if (events_) events_(line);
}

std::string FtpProxy::Apply(const std::string& input) {
  std::istringstream in(input);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return "";
  Fault f;
  size_t i = 0;
  if (w[0] == "always") {
    f.remaining = -1;
    i = 1;
  } else if (w[0] == "repeat" && w.size() > 2) {
    try {
      f.remaining = std::stoi(w[1]);
    } catch (...) {
      return "repeat wants a count";
    }
    if (f.remaining < 1) return "repeat wants a count";
    i = 2;
  }
  if (i >= w.size()) return "no fault given";
  f.kind = w[i++];
  auto number = [&](const std::string& s, int64_t* out) {
    try {
      size_t used = 0;
      *out = std::stoll(s, &used);
      return used == s.size() && *out >= 0;
    } catch (...) {
      return false;
    }
  };
  size_t args = w.size() - i;
  if (f.kind == "clear") {
    std::lock_guard lk(mu_);
    faults_.clear();
    return "";
  }
  if (f.kind == "cut" || f.kind == "trunc") {
    if (args != 1 || !number(w[i], &f.number)) return f.kind + " wants a byte count";
  } else if (f.kind == "slow") {
    if (args != 1 || !number(w[i], &f.number) || f.number < 20)
      return "slow wants bytes per second";
  } else if (f.kind == "refuse") {
    if (args != 0) return "refuse takes no argument";
  } else if (f.kind == "answer") {
    if (args < 2) return "answer wants a command and a reply";
    f.verb = Upper(w[i]);
    // The reply text as typed, after the command word.
    size_t at = input.find(w[i], input.find("answer") + 6) + w[i].size();
    f.text = input.substr(input.find_first_not_of(" \t", at));
    while (!f.text.empty() && (f.text.back() == '\r' || f.text.back() == '\n')) f.text.pop_back();
  } else if (f.kind == "drop" && args == 2) {
    // The reply with this code (the "226" after RETR's data), not the first one.
    if (w[i + 1].size() != 3 || w[i + 1].find_first_not_of("0123456789") != std::string::npos)
      return "drop wants a command and a reply code";
    f.verb = Upper(w[i]);
    f.text = w[i + 1];
  } else if (f.kind == "garbage" || f.kind == "hang" || f.kind == "close" || f.kind == "drop") {
    if (args != 1) return f.kind + " wants a command";
    f.verb = Upper(w[i]);
  } else if (f.kind == "delay") {
    if (args != 2 || !number(w[i + 1], &f.number)) return "delay wants a command and milliseconds";
    f.verb = Upper(w[i]);
  } else {
    return "unknown fault " + f.kind;
  }
  std::lock_guard lk(mu_);
  faults_.push_back(std::move(f));
  return "";
}

// Hands out the oldest matching fault and uses up one of its turns, in one step under the lock, so
// two sessions cannot both take a one-time fault.
bool FtpProxy::takeFault(const std::string& kind, const std::string& verb, Fault* out) {
  std::lock_guard lk(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind) continue;
    // Data faults have an empty verb and so match whatever is passed.
    if (!it->verb.empty() && it->verb != "*" && it->verb != verb) continue;
    *out = *it;
    // A count of 3 serves three times and is then erased; -1 fails the first test and stays
    // queued.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return true;
  }
  return false;
}

std::vector<DataRecord> FtpProxy::DataConnections() const {
  std::lock_guard lk(mu_);
  return data_;
}

std::vector<std::string> FtpProxy::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

void FtpProxy::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The client gave up before it was accepted; the listener itself still works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by Stop
    }
    if (!tasks_.Go([this, fd] { runSession(fd); })) ::close(fd);
  }
}

void FtpProxy::runSession(int clientFd) {
  int serverFd = Connect(upstreamHost_, upstreamPort_);
  if (serverFd < 0) {
    ::close(clientFd);
    return;
  }
  // From here the session owns both descriptors. Returning when the second thread cannot start
  // drops the last reference, which closes them.
  auto s = std::make_shared<Session>(this, clientFd, serverFd);
  track(clientFd);
  track(serverFd);
  if (!tasks_.Go([this, s] { serverToClient(s); })) return;
  // The current thread serves as the client's direction, so a session takes two threads.
  clientToServer(s);
}

void FtpProxy::clientToServer(const std::shared_ptr<Session>& s) {
  LineReader in(s->client);
  std::string line;
  while (in.Next(&line)) {
    std::string cmd = line;
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
    std::string verb = Upper(cmd.substr(0, cmd.find(' ')));
    {
      std::lock_guard lk(mu_);
      // Logged before the faults are looked at, so commands that never reach the server are listed
      // too.
      commands_.push_back(verb == "PASS" ? "PASS ****" : cmd);
    }
    Fault f;
    // The tests run in a fixed order, and close, answer, garbage and hang each keep the command
    // from the server, so at most one of these four fires per command.
    if (takeFault("close", verb, &f)) {
      event("close on " + verb);
      break;
    }
    if (takeFault("answer", verb, &f)) {
      event("answer " + verb + " with " + f.text);
      if (!SendAll(s->client, f.text + "\r\n")) break;
      continue;
    }
    if (takeFault("garbage", verb, &f)) {
      event("garbage for " + verb);
      if (!SendAll(s->client, "\x01?? this is no reply \xff\r\n")) break;
      continue;
    }
    if (takeFault("hang", verb, &f)) {
      event("hang on " + verb);
      // A single byte without a line end leaves the client waiting for the rest, while the
      // connection stays open.
      if (!SendAll(s->client, "2")) break;
      continue;
    }
    // Queued before the command is forwarded, because the reply could otherwise overtake its
    // fault.
    for (const char* kind : {"delay", "drop"}) {
      if (takeFault(kind, verb, &f)) {
        event(std::string(kind) + " reply to " + verb);
        std::lock_guard lk(s->mu);
        s->pending.push_back(f);
      }
    }
    if (!SendAll(s->server, line)) break;
  }
  s->End();
}

void FtpProxy::serverToClient(const std::shared_ptr<Session>& s) {
  LineReader in(s->server);
  std::string line;
  std::string reply;
  bool multiLine = false;
  auto coded = [](const std::string& l) {
    return l.size() >= 4 && std::isdigit(static_cast<unsigned char>(l[0])) &&
           std::isdigit(static_cast<unsigned char>(l[1])) &&
           std::isdigit(static_cast<unsigned char>(l[2]));
  };
  while (in.Next(&line)) {
    reply += line;
    // "123-" opens a reply of several lines, "123 " closes it; anything else
    // outside such a reply is passed on as a line of its own.
    if (!multiLine && coded(line) && line[3] == '-') {
      multiLine = true;
      continue;
    }
    if (multiLine) {
      if (!(coded(line) && line[3] == ' ' && line.compare(0, 3, reply, 0, 3) == 0)) continue;
      multiLine = false;
    }

    std::string out = reply;
    reply.clear();
    if (out.compare(0, 4, "227 ") == 0 || out.compare(0, 4, "229 ") == 0) {
      out = openDataPort(out, upstreamHost_);
      if (out.empty()) break;
    }
    Fault f;
    bool have = false;
    {
      std::lock_guard lk(s->mu);
      if (!s->pending.empty()) {
        f = s->pending.front();
        s->pending.pop_front();
        have = true;
      }
    }
    if (have && f.kind == "drop" && !f.text.empty() && out.compare(0, 3, f.text) != 0) {
      std::lock_guard lk(s->mu);
      s->pending.push_front(f);  // a reply before the one to drop
      have = false;
    }
    if (have && f.kind == "drop") continue;
    if (have && f.kind == "delay") {
      for (int64_t waited = 0; waited < f.number && !stopping_; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!SendAll(s->client, out)) break;
  }
  s->End();
}

// Opens a port of our own for the data connection the reply announces and
// returns the reply rewritten to name it; empty when that fails.
std::string FtpProxy::openDataPort(const std::string& reply, const std::string& upstreamIp) {
  int upstreamPort = -1;
  std::string ip = upstreamIp;
  size_t open = reply.find('(');
  size_t close = reply.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return "";
  std::string inner = reply.substr(open + 1, close - open - 1);
  bool extended = reply.compare(0, 3, "229") == 0;
  if (extended) {
    // (|||port|)
    std::string digits;
    for (char c : inner)
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.empty() || digits.size() > 5) return "";
    upstreamPort = std::stoi(digits);
  } else {
    int h[6];
    if (std::sscanf(inner.c_str(), "%d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) !=
        6)
      return "";
    upstreamPort = h[4] * 256 + h[5];
    ip = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
         std::to_string(h[3]);
    if (ip == "0.0.0.0") ip = upstreamIp;
  }
  if (upstreamPort <= 0 || upstreamPort > 65535) return "";
  int fd = Listen(listenHost_, 0, nullptr);
  if (fd < 0) return "";
  int port = LocalPort(fd);
  std::string ownIp = LocalIp(fd);
  if (ownIp == "0.0.0.0") ownIp = "127.0.0.1";
  Fault f;
  if (takeFault("refuse", "", &f)) {
    // A port that nobody listens on any more: the client's connect is refused.
    ::close(fd);
    event("data connection refused");
    std::lock_guard lk(mu_);
    data_.push_back(DataRecord{0, 0, "refuse"});
  } else {
    // A slow link: a small receive window, so the client's data waits in its
    // own send queue, and reads at the link's rate.
    int64_t rate = 0;
    if (takeFault("slow", "", &f)) {
      rate = f.number;
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    track(fd);
    if (!tasks_.Go([this, fd, ip, upstreamPort, rate] { relayData(fd, ip, upstreamPort, rate); })) {
      untrack(fd);
      ::close(fd);
      return "";
    }
  }
  if (extended) return "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n";
  std::string commas = ownIp;
  std::replace(commas.begin(), commas.end(), '.', ',');
  return "227 Entering Passive Mode (" + commas + "," + std::to_string(port / 256) + "," +
         std::to_string(port % 256) + ").\r\n";
}

void FtpProxy::relayData(int listenFd, std::string upstreamIp, int upstreamPort, int64_t rate) {
  int client = -1;
  for (int waited = 0; waited < kDataAcceptMs && !stopping_; waited += kTickMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) > 0) {
      client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
  }
  untrack(listenFd);
  ::close(listenFd);
  if (client < 0) return;

  DataRecord rec;
  Fault f;
  bool cut = takeFault("cut", "", &f) || takeFault("trunc", "", &f);
  int server = Connect(upstreamIp, upstreamPort);
  if (server < 0) {
    ::close(client);
    return;
  }
  track(client);
  track(server);
  const int64_t limit = cut ? f.number : -1;
  int64_t passed = 0;
  bool clientOpen = true, serverOpen = true, broken = false;
  char buf[64 * 1024];
  while ((clientOpen || serverOpen) && !broken) {
    pollfd p[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                   {server, static_cast<short>(serverOpen ? POLLIN : 0), 0}};
    if (::poll(p, 2, kTickMs) < 0 && errno != EINTR) break;
    if (stopping_) break;
    for (int i = 0; i < 2 && !broken; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : server;
      int to = i == 0 ? server : client;
      size_t want = sizeof buf;
      if (limit >= 0)
        want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit - passed));
      if (rate > 0 && i == 0) {
        want = std::min(want, static_cast<size_t>(rate / 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ssize_t n = want == 0 ? 0 : ::recv(from, buf, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (want == 0) {
        broken = true;
        break;
      }
      if (n <= 0) {
        // The sender is done: pass the end on and keep the other way open.
        ::shutdown(to, SHUT_WR);
        (i == 0 ? clientOpen : serverOpen) = false;
        continue;
      }
      if (!SendAll(to, buf, static_cast<size_t>(n))) {
        broken = true;
        break;
      }
      passed += n;
      (i == 0 ? rec.toServer : rec.toClient) += n;
      if (limit >= 0 && passed >= limit) broken = true;
    }
  }
  if (broken && cut) {
    rec.fault = f.kind;
    if (f.kind == "cut") {
      Reset(client);
      Reset(server);
    }
    event(f.kind + " data connection after " + std::to_string(passed) + " bytes");
  }
  untrack(client);
  untrack(server);
  ::close(client);
  ::close(server);
  event("data to-server " + std::to_string(rec.toServer) + " to-client " +
        std::to_string(rec.toClient) + (rec.fault.empty() ? "" : " " + rec.fault));
  std::lock_guard lk(mu_);
  data_.push_back(rec);
}

}  // namespace ftpproxy
