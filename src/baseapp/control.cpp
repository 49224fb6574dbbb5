/*
 * Serves a local Unix socket on which requests and answers are lines of JSON. One thread polls a
 * wake pipe, the listening socket and the clients; a complete input line goes to dispatch, which
 * tries the built-in commands first and then the registered handlers. Quick handlers answer on
 * that thread through the client's output buffer, while a slow one takes the descriptor along to a
 * task of its own. Stop wakes the poll, joins the threads and removes the socket. The free
 * functions at the end record registrations process-wide, so they work before and after the server
 * exists.
 */
#include "baseapp/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

#include "baseapp/log.h"
#include "baseapp/path.h"
#include "baseapp/status.h"
#include "baseapp/ver.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/sys_error.h"
#include "runtime/thread_annotations.h"
#include "runtime/unique_fd.h"

namespace baseapp::control {
namespace {

constexpr size_t kMaxRequest = 16 * 1024;    // a request line longer than this is refused
constexpr size_t kMaxPending = 1024 * 1024;  // unsent answer bytes before a client is dropped
constexpr size_t kMaxClients = 16;
// Slow requests each hold a thread until they end; beyond these the station
// says it is busy rather than let a flood of them pile up threads.
constexpr size_t kMaxSlow = 4;
constexpr auto kSlowAnswerWrite = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

nlohmann::json Failure(const std::string& why) { return {{"ok", false}, {"error", why}}; }

// Answers get their version and line end here. The argument is taken by value so that it can be
// added to.
std::string Line(nlohmann::json answer) {
  answer["version"] = std::string(Version);
  return rt::json::Encode(answer) + "\n";
}

// Writes a whole answer on a blocking socket; gives up on a client that does not read.
void WriteAnswer(int fd, const std::string& text) {
  timeval tv{static_cast<time_t>(kSlowAnswerWrite.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The time limit set above holds for each send, not for the whole answer, so a client that reads
  // slowly but steadily still gets all of it. A send that times out returns -1 with EAGAIN, which
  // ends the loop with the answer cut short.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

struct Client {
  rt::UniqueFd fd;
  std::string in, out;
  // Starts at the connect, so a client that never sends anything runs into the idle limit too.
  Clock::time_point lastRequest = Clock::now();
  bool following = false;
  // Number of the last log entry this client was given; sendFollow asks for the entries after it.
  uint64_t logNext = 0;
  bool closeWhenSent = false;
  bool eof = false;         // the client has said all it will
  bool handedOver = false;  // a slow request owns the descriptor now
  bool evicted = false;     // a follower that made room for a newer client
};

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  rt::Mutex handlersMu;
  std::map<std::string, Handler> handlers GUARDED_BY(handlersMu);
  // Filled together with handlers under one lock, so a command found there has its flag here.
  std::map<std::string, bool> slowCmds GUARDED_BY(handlersMu);
  std::vector<StatusSource> sources GUARDED_BY(handlersMu);

  rt::UniqueFd listenFd, wakeRead, wakeWrite;
  std::atomic<bool> stopping{false};
  rt::TaskGroup thread;  // the socket's
  rt::TaskGroup slow;
  std::atomic<size_t> slowRunning{0};  // raised only by the socket thread
  rt::Context ctx = rt::Context::WithCancel(rt::Context());
  const Clock::time_point started = Clock::now();
  std::mutex stopMu;  // one Stop at a time

  void serve();
  void onReadable(Client& c);
  void dispatch(Client& c, const std::string& line);
  nlohmann::json builtIn(const std::string& cmd, const nlohmann::json& req, Client& c, bool& done);
  void sendFollow(Client& c);
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}

// The threads work on Impl by reference, so they must be joined before impl_ is destroyed.
Server::~Server() { Stop(); }

void Server::Handle(const std::string& cmd, Handler handler, bool slow) {
  rt::MutexLock lk(impl_->handlersMu);
  // Registering a command again replaces its handler. One named status, log or level is never
  // reached, because builtIn answers those words first.
  impl_->handlers[cmd] = std::move(handler);
  impl_->slowCmds[cmd] = slow;
}

void Server::AddStatus(StatusSource source) {
  rt::MutexLock lk(impl_->handlersMu);
  impl_->sources.push_back(std::move(source));
}

rt::Status Server::Start() {
  Impl& m = *impl_;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs one more byte for its terminating null, which the copy below includes. With the
  // 108 bytes that Linux gives sun_path, a path of 107 bytes fits and one of 108 is refused.
  if (m.opt.path.size() >= sizeof addr.sun_path)
    return rt::Fail(rt::Errorf("socket path too long: %s", m.opt.path));
  std::memcpy(addr.sun_path, m.opt.path.c_str(), m.opt.path.size() + 1);
  rt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return rt::Fail(rt::SysError("socket", m.opt.path, errno));
  // Only one station runs (it holds the instance lock), so a socket left here
  // is a dead one's.
  ::unlink(m.opt.path.c_str());
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return rt::Fail(rt::SysError("bind", m.opt.path, errno));
  // Connecting needs write permission: with the usual umask nobody else has it
  // even before this, and afterwards only the owner may.
  if (::chmod(m.opt.path.c_str(), 0600) != 0 || ::listen(fd.Get(), 8) != 0) {
    // Built before the unlink, which may set errno itself.
    rt::Error e = rt::SysError("listen", m.opt.path, errno);
    ::unlink(m.opt.path.c_str());
    return rt::Fail(e);
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::unlink(m.opt.path.c_str());
    return rt::Fail(rt::SysError("pipe", m.opt.path, errno));
  }
  // The descriptors must be in place before the thread starts, since serve reads them without a
  // lock.
  m.wakeRead.Reset(pipefd[0]);
  m.wakeWrite.Reset(pipefd[1]);
  m.listenFd = std::move(fd);
  if (!m.thread.Go([&m] { m.serve(); })) {
    m.listenFd.Reset();
    ::unlink(m.opt.path.c_str());
    return rt::Fail(rt::Errorf("cannot start the thread of %s", m.opt.path));
  }
  return rt::Ok();
}

void Server::Stop() {
  Impl& m = *impl_;
  std::lock_guard lk(m.stopMu);
  // The order matters. Cancelling lets handlers that watch ctx finish, and the flag is set before
  // the byte is written so that the woken loop sees it. The socket thread is joined before the
  // slow tasks because it is the one that starts them. The flag is never cleared, so a Server
  // serves only once.
  m.ctx.Cancel();
  m.stopping.store(true);
  if (m.wakeWrite) {
    char b = 1;
    (void)!::write(m.wakeWrite.Get(), &b, 1);
  }
  m.thread.Wait();
  m.slow.Wait();
  // Set only by a Start that got as far as the thread, so a Stop without Start, or a second Stop,
  // leaves the path alone. It is closed after the join because serve polls it.
  if (m.listenFd) {
    m.listenFd.Reset();
    ::unlink(m.opt.path.c_str());
  }
}

void Server::Impl::serve() {
  std::list<Client> clients;
  while (!stopping.load()) {
    // Built anew each round, as the events wanted depend on each client's state. Slot 0 is the
    // wake pipe, slot 1 the listening socket, and from slot 2 on come the clients in list order,
    // which the loop further down relies on.
    std::vector<pollfd> fds;
    fds.push_back({wakeRead.Get(), POLLIN, 0});
    fds.push_back({listenFd.Get(), POLLIN, 0});
    // Asleep while nobody is connected; awake for followers' new lines and for
    // the idle limit of the others.
    int timeout =
        clients.empty() ? -1 : static_cast<int>(std::min<int64_t>(opt.idleLimit.count(), 1000));
    for (Client& c : clients) {
      // New log entries do not wake the poll, so a single follower is enough to shorten the wait
      // to followPeriod. Without followers, an idle limit of 10000 ms gives waits of at most 1000
      // ms, so an idle client may be dropped about a second late.
      if (c.following) timeout = static_cast<int>(opt.followPeriod.count());
      // A follower's input is not read any more, nor anything after the end.
      short ev = c.following || c.eof ? 0 : POLLIN;
      if (!c.out.empty()) ev |= POLLOUT;
      // Once the end has been read this event would stay ready, and every poll would return at
      // once.
      if (!c.eof) ev |= POLLRDHUP;
      fds.push_back({c.fd.Get(), ev, 0});
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    // After EINTR the revents are still zero, so the round goes on as one without events.
    if (n < 0 && errno != EINTR) break;
    if (stopping.load()) break;
    if (fds[1].revents & POLLIN) {
      int cfd = ::accept4(listenFd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd >= 0) {
        Client c;
        c.fd.Reset(cfd);
        if (clients.size() >= kMaxClients) {
          // Followers never end by themselves: the oldest one makes room, so
          // that log followers cannot lock a technician out.
          auto oldest = std::find_if(clients.begin(), clients.end(),
                                     [](const Client& o) { return o.following && !o.evicted; });
          if (oldest != clients.end()) {
            // Sent right here, because the loop below drops an evicted client before it reaches
            // the sending step.
            oldest->out += Line(Failure("too many clients: the oldest log follower makes room"));
            (void)::send(oldest->fd.Get(), oldest->out.data(), oldest->out.size(), MSG_NOSIGNAL);
            // Only marked: erasing it now would shift the list against the slots of fds.
            oldest->evicted = true;
          } else {
            // The refused client still joins the list, so its answer takes the usual way out and
            // closeWhenSent then ends it. The list can therefore briefly hold more than
            // kMaxClients.
            c.out = Line(Failure("too many clients"));
            c.closeWhenSent = true;
          }
        }
        clients.push_back(std::move(c));
      }
    }
    size_t i = 2;
    const auto now = Clock::now();
    // The index moves on with every client, erased or not, and so stays in step with the slots.
    for (auto it = clients.begin(); it != clients.end(); ++i) {
      Client& c = *it;
      bool drop = false;
      // A client accepted in this round has no entry in fds yet.
      short rev = i < fds.size() && fds[i].fd == c.fd.Get() ? fds[i].revents : 0;
      if (c.evicted || (rev & (POLLERR | POLLHUP | POLLNVAL))) drop = true;
      if (!drop && (rev & POLLIN)) onReadable(c);
      // A follower's input is not polled, so the peer's shutdown is what shows that it left. Other
      // clients still get their remaining input read and answered.
      if (!drop && (rev & POLLRDHUP) && c.following) drop = true;
      if (!drop && c.following) sendFollow(c);
      // Tried without waiting for POLLOUT. What the kernel does not take stays in the buffer and
      // makes the next round ask for POLLOUT.
      if (!drop && !c.out.empty()) {
        ssize_t w = ::send(c.fd.Get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) {
          c.out.erase(0, static_cast<size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          drop = true;
        }
      }
      if (c.out.size() > kMaxPending) drop = true;  // a follower that stopped reading
      if (c.handedOver || !c.fd) drop = true;
      if (c.closeWhenSent && c.out.empty()) drop = true;
      if (!c.following && !c.closeWhenSent && now - c.lastRequest > opt.idleLimit) drop = true;
      it = drop ? clients.erase(it) : std::next(it);
    }
  }
}

void Server::Impl::onReadable(Client& c) {
  char buf[4096];
  ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, 0);
  if (n == 0) {
    // Answer what came (a last line without its line end too), then close.
    c.eof = true;
    c.closeWhenSent = true;
    if (!c.following && !c.in.empty() && c.in.size() <= kMaxRequest) dispatch(c, c.in);
    c.in.clear();
    return;
  }
  if (n < 0) {
    // An empty descriptor tells serve to drop the client.
    if (errno != EAGAIN && errno != EINTR) c.fd.Reset();
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  size_t nl;
  // One read may bring several requests, or part of one, which then waits here for the rest. A
  // follow or slow request ends the loop, because from then on the connection carries log lines or
  // belongs to the task; requests queued behind it are not run.
  while (!c.following && !c.handedOver && (nl = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    c.lastRequest = Clock::now();
    dispatch(c, line);
  }
  if (c.in.size() > kMaxRequest) {
    c.in.clear();
    c.out += Line(Failure("request too long"));
    c.closeWhenSent = true;
  }
}

void Server::Impl::dispatch(Client& c, const std::string& line) {
  auto req = rt::json::Parse(line);
  if (!req || !req->is_object()) {
    c.out += Line(Failure("not a JSON object"));
    return;
  }
  std::string cmd;
  if (auto st = rt::json::Get(*req, "cmd", cmd); !st || cmd.empty()) {
    c.out += Line(Failure("no \"cmd\""));
    return;
  }
  bool done = false;
  nlohmann::json answer = builtIn(cmd, *req, c, done);
  if (done) {
    c.out += Line(std::move(answer));
    return;
  }
  Handler h;
  bool isSlow = false;
  {
    // The handler is copied out so that it runs without the lock, and a long one does not hold up
    // Handle or AddStatus in other threads.
    rt::MutexLock lk(handlersMu);
    if (auto it = handlers.find(cmd); it != handlers.end()) {
      h = it->second;
      isSlow = slowCmds[cmd];
    }
  }
  if (!h) {
    c.out += Line(Failure("unknown command: " + cmd));
    return;
  }
  if (!isSlow) {
    // An exception becomes a failure answer here; uncaught, it would end the thread that serves
    // every client.
    try {
      c.out += Line(h(*req, ctx));
    } catch (const std::exception& e) {
      c.out += Line(Failure(e.what()));
    }
    return;
  }
  // Other threads only lower the count, so it cannot rise between this check and the increment
  // below.
  if (slowRunning.load() >= kMaxSlow) {
    c.out += Line(
        Failure(rt::Format("busy: %d slow requests are running, try again shortly", kMaxSlow)));
    return;
  }
  // The slow request takes the connection with it; what was queued goes first,
  // then word that the request was taken, so the client knows the station lives.
  auto fd = std::make_shared<rt::UniqueFd>(c.fd.Release());
  std::string queued = std::move(c.out) + Line({{"ok", true}, {"pending", true}});
  c.out.clear();
  // Release has emptied the client's descriptor, so dropping the client from the list does not
  // close the connection.
  c.handedOver = true;
  ++slowRunning;
  bool started = slow.Go([this, fd, queued, h, r = *req] {
    // Accepted sockets are non-blocking for the poll loop. WriteAnswer needs a blocking one here,
    // or a full buffer would end the answer at once instead of after the send timeout.
    int flags = ::fcntl(fd->Get(), F_GETFL);
    ::fcntl(fd->Get(), F_SETFL, flags & ~O_NONBLOCK);
    WriteAnswer(fd->Get(), queued);
    nlohmann::json a;
    try {
      a = h(r, ctx);
    } catch (const std::exception& e) {
      a = Failure(e.what());
    }
    WriteAnswer(fd->Get(), Line(std::move(a)));
    // Lowered after the answer is written, so a client that is slow to read keeps its place among
    // the kMaxSlow.
    --slowRunning;
  });
  if (!started) --slowRunning;
  if (!started) WriteAnswer(fd->Get(), queued + Line(Failure("the station is stopping")));
}

nlohmann::json Server::Impl::builtIn(const std::string& cmd, const nlohmann::json& req, Client& c,
                                     bool& done) {
  // Assumes a built-in command; the end of the function takes it back, which sends dispatch on to
  // the registered handlers.
  done = true;
  if (cmd == "status") {
    nlohmann::json st = status::Snapshot();
    std::vector<StatusSource> srcs;
    {
      rt::MutexLock lk(handlersMu);
      srcs = sources;
    }
    for (auto& s : srcs) s(st);
    auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    return {{"ok", true},
            {"buildTime", std::string(BuildTime)},
            {"uptime", static_cast<int64_t>(up)},
            {"pid", static_cast<int64_t>(::getpid())},
            {"status", std::move(st)}};
  }
  if (cmd == "log") {
    int64_t n = 20;
    bool follow = false;
    // A negative count is refused because the cast to size_t below would turn -1 into the largest
    // count there is.
    if (!rt::json::Get(req, "n", n) || !rt::json::Get(req, "follow", follow) || n < 0)
      return Failure("\"n\" must be a count and \"follow\" true or false");
    uint64_t next = 0;
    auto lines = RecentLogLines(0, static_cast<size_t>(n), next);
    c.following = follow;
    // Following continues exactly where this answer ended, so no entry is repeated. With "n" 0 the
    // answer has no lines, yet the number is still the current end and only new entries follow.
    c.logNext = next;
    return {{"ok", true}, {"lines", std::move(lines)}};
  }
  if (cmd == "level") {
    std::string word;
    (void)rt::json::Get(req, "level", word);
    static const char* const kWords[] = {"panic", "fatal", "error", "warn",
                                         "info",  "debug", "trace"};
    // LevelFromString knows "warn" but not "warning".
    std::string w = word == "warning" ? "warn" : word;
    for (int i = 0; i < 7; ++i) {
      // The word must match exactly, in lower case. Without this check a misspelt one would reach
      // LevelFromString, which gives Info for words it does not know.
      if (w != kWords[i]) continue;
      // Said before a quieter level would hide it.
      log::Info("Log level set to %s until the next start (rtuctl)", w);
      SetLogLevel(LevelFromString(w));
      return {{"ok", true}, {"level", w}};
    }
    return Failure("unknown level \"" + word +
                   "\": one of panic, fatal, error, warn, info, debug, trace");
  }
  done = false;
  return {};
}

void Server::Impl::sendFollow(Client& c) {
  uint64_t next = c.logNext;
  // No limit is asked for, but the log keeps a bounded number of entries; a follower that falls
  // further behind misses the oldest.
  auto lines = RecentLogLines(c.logNext, SIZE_MAX, next);
  c.logNext = next;
  if (!lines.empty()) c.out += Line({{"ok", true}, {"lines", std::move(lines)}});
}

std::string SocketPath(const std::string& statusDir, const std::string& exeName) {
  return statusDir + "/" + exeName + ".sock";
}

namespace {

struct Station {
  rt::Mutex mu;  // guards server and what waits to be added
  std::unique_ptr<Server> server GUARDED_BY(mu);
  std::vector<std::tuple<std::string, Handler, bool>> handlers GUARDED_BY(mu);
  std::vector<StatusSource> sources GUARDED_BY(mu);
};

Station& TheStation() {
  // Made on first use, so modules can register before ModuleInit, and never destroyed, so the
  // order of destructors at exit does not matter.
  static Station* s = new Station();
  return *s;
}

}  // namespace

void ModuleInit() {
  Station& s = TheStation();
  // Held throughout, so a registration from another thread lands either in the lists copied below
  // or in the finished server, and none falls in between.
  rt::MutexLock lk(s.mu);
  if (s.server) return;
  auto server = std::make_unique<Server>(ServerOptions{SocketPath(StatusDir, ExeName)});
  // Copied, not moved: the lists stay complete for another ModuleInit after a failed start or a
  // ModuleExit. For a command registered twice the later handler wins, as in the live server.
  for (auto& [cmd, h, slow] : s.handlers) server->Handle(cmd, h, slow);
  for (auto& src : s.sources) server->AddStatus(src);
  if (auto st = server->Start(); !st) {
    log::Warn("Control socket not available (rtuctl cannot reach the station): %v!", st.error());
    return;
  }
  s.server = std::move(server);
}

void ModuleExit() {
  Station& s = TheStation();
  std::unique_ptr<Server> server;
  {
    // The server is taken out under the lock but stopped outside it. Stop waits for running
    // handlers, and one that calls Handle or AddStatus needs this lock to finish.
    rt::MutexLock lk(s.mu);
    server = std::move(s.server);
  }
  if (server) server->Stop();
}

void Handle(const std::string& cmd, Handler handler, bool slow) {
  Station& s = TheStation();
  rt::MutexLock lk(s.mu);
  // Recorded even when a server is running, so that a later one gets it as well.
  s.handlers.emplace_back(cmd, handler, slow);
  if (s.server) s.server->Handle(cmd, std::move(handler), slow);
}

void AddStatus(StatusSource source) {
  Station& s = TheStation();
  rt::MutexLock lk(s.mu);
  s.sources.push_back(source);
  if (s.server) s.server->AddStatus(std::move(source));
}

}  // namespace baseapp::control
