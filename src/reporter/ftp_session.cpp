#include "reporter/ftp_session.h"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>

#include "reporter/tls_files.h"
#include "runtime/format.h"
#include "runtime/task_group.h"
#include "runtime/thread_annotations.h"

namespace reporter {

using namespace std::chrono_literals;

namespace {

// How often a blocked operation looks at its context and its sockets.
constexpr auto kCancelPoll = 100ms;

// An upload's data connection keeps about a second of the rate the server
// acknowledges in the kernel, and no less than the floor: on a slow uplink
// whatever we queue beyond that only delays the MQTT session's pings and
// samples, which share the modem's queue. The floor is about a first
// congestion window. Until the first rate is known, a link of short round
// trips (the control connection's) starts with more, which a fast link fills.
constexpr int64_t kSendQueueFloor = 24 * 1024;
constexpr int64_t kSendQueueStart = 64 * 1024;
constexpr auto kShortRoundTrip = std::chrono::milliseconds(300);
// The kernel lets a socket's queue run past its send buffer by a whole segment
// of up to 64 kB, so on a link of such round trips the data is also handed to
// libcurl only as far as the cap leaves room (the upload pauses in between);
// on a local network, where that would only cost speed, the buffer alone serves.
constexpr auto kPacedRoundTrip = std::chrono::milliseconds(20);
constexpr auto kPausedPoll = std::chrono::milliseconds(20);
// Handed over in pieces of at least this much: with Nagle off, every small
// write would be a small segment, and a lossy link loses segments, not bytes.
constexpr int64_t kPaceChunk = 8 * 1024;
constexpr int64_t kSendQueueCeiling = 4 * 1024 * 1024;
constexpr auto kSendQueueRateWindow = 1000ms;
constexpr auto kSendQueueAdjust = 250ms;
// A reply is waited for at least the configured time, and longer on a link
// whose round trips are long: this many retransmission time-outs of the
// control connection.
constexpr int kReplyWaitRtos = 8;
// libcurl's own reply timer: only a backstop, the call's time-out comes first.
constexpr long kBackstopSeconds = 3600;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  explicit SList(const std::string& line) { list = curl_slist_append(nullptr, line.c_str()); }
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

int OutQueue(curl_socket_t fd) {
  int q = 0;
  if (::ioctl(fd, SIOCOUTQ, &q) != 0) return 0;
  return q;
}

std::optional<tcp_info> TcpInfo(curl_socket_t fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (fd == CURL_SOCKET_BAD || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
    return std::nullopt;
  return ti;
}

}  // namespace

// Everything libcurl calls back into lives here, so that the callbacks see one
// object whatever the operation.
struct FtpSession::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  const ReadFn* read = nullptr;
  const WriteFn* write = nullptr;
  std::optional<rt::Error> callbackError;
  // Something came from the server or was taken by it (a reply byte, data,
  // an acknowledgement that shrank a send queue): the reply timer starts over.
  rt::Clock::time_point lastProgress{};
  // Sockets other than the control connection, and what each had unacknowledged.
  struct DataSocket {
    curl_socket_t fd;
    int outq = 0;
    int64_t sndbuf = 0;  // what SO_SNDBUF was set to, 0 when left to the kernel
    // The acknowledged bytes at the start of the rate window.
    uint64_t ackedAtMark = 0;
    // The best rate a whole window saw: what the link carries, as far as we
    // know; the latest window is held down by a loss or by the cap itself.
    double peakRate = 0;
    rt::Clock::time_point mark{};
    rt::Clock::time_point adjusted{};
  };
  std::vector<DataSocket> data;
  int controlOutq = 0;
  int64_t sendQueueStart = 0;  // set during a store: the data connection's first cap
  bool paced = false;          // set during a store: data handed only as the cap allows
  bool paused = false;
  // The plain control connection. One that libcurl gives up in the middle of
  // an operation (a failed transfer, a cancellation) is closed without a QUIT,
  // which the close callback then sends; at the end libcurl says QUIT itself.
  curl_socket_t control = CURL_SOCKET_BAD;
  bool inOperation = false;
  bool plain = true;
  // Every socket libcurl holds open for this session. Some of libcurl's waits
  // call nothing of ours while they last (the reply after a transfer's data,
  // the QUIT at the end), so the stop reaches them by shutting these down.
  rt::Mutex socketsMu;
  std::set<curl_socket_t> sockets GUARDED_BY(socketsMu);
  bool stopped GUARDED_BY(socketsMu) = false;
  // Done with the session's context, or when the session ends.
  rt::Context watch;
  rt::TaskGroup stopWatch;
};

namespace {

// The first socket of a connection is its control connection; the data
// connections come while it is open.
int SockOptCb(void* user, curl_socket_t fd, curlsocktype) {
  auto* h = static_cast<FtpSession::Handle*>(user);
  if (h->control == CURL_SOCKET_BAD) {
    h->control = fd;
    h->controlOutq = 0;
    return CURL_SOCKOPT_OK;
  }
  FtpSession::Handle::DataSocket d{fd};
  d.mark = d.adjusted = rt::Clock::now();
  if (h->sendQueueStart > 0) {
    // The kernel doubles what it is given, for its own bookkeeping.
    int half = static_cast<int>(h->sendQueueStart / 2);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half) == 0)
      d.sndbuf = h->sendQueueStart;
  }
  h->data.push_back(d);
  return CURL_SOCKOPT_OK;
}

curl_socket_t OpenSocketCb(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* h = static_cast<FtpSession::Handle*>(user);
  rt::MutexLock lk(h->socketsMu);
  if (h->stopped) return CURL_SOCKET_BAD;
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  h->sockets.insert(fd);
  return fd;
}

// The stop (or the deadline) of the session's context: every socket is shut
// down, which ends whatever libcurl waits for on it at once.
void ShutDownOnStop(FtpSession::Handle* h, const rt::Context& watch, const rt::Context& ctx) {
  watch.Wait();
  rt::MutexLock lk(h->socketsMu);
  if (!ctx.Done()) return;  // the session ended first
  h->stopped = true;
  for (curl_socket_t fd : h->sockets) ::shutdown(fd, SHUT_RDWR);
}

int CloseSocketCb(void* user, curl_socket_t fd) {
  auto* h = static_cast<FtpSession::Handle*>(user);
  // Under the lock, so the stop never shuts down a number already reused.
  rt::MutexLock lk(h->socketsMu);
  h->sockets.erase(fd);
  if (fd == h->control) {
    if (h->plain && h->inOperation) {
      static constexpr char kQuit[] = "QUIT\r\n";
      // Best effort on a connection that may be dead already; never blocks.
      (void)::send(fd, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    h->control = CURL_SOCKET_BAD;
  }
  std::erase_if(h->data, [fd](const FtpSession::Handle::DataSocket& d) { return d.fd == fd; });
  return ::close(fd);
}

}  // namespace

size_t ftpHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<FtpSession*>(user);
  size_t len = size * n;
  s->h_->lastProgress = rt::Clock::now();
  s->partialReply_.append(data, len);
  size_t pos;
  while ((pos = s->partialReply_.find('\n')) != std::string::npos) {
    std::string line = s->partialReply_.substr(0, pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s->replies_.push_back(std::move(line));
    s->partialReply_.erase(0, pos + 1);
  }
  // A server that never ends its line must not grow this without bound.
  if (s->partialReply_.size() > 4096) s->partialReply_.clear();
  if (s->replies_.size() > 256) s->replies_.erase(s->replies_.begin(), s->replies_.end() - 128);
  return len;
}

namespace {

size_t ReadCb(char* buf, size_t size, size_t n, void* user) {
  auto* h = static_cast<FtpSession::Handle*>(user);
  size_t len = size * n;
  if (h->paced && !h->data.empty() && h->data.back().sndbuf > 0) {
    const auto& d = h->data.back();
    int64_t room = d.sndbuf - OutQueue(d.fd);
    if (room < kPaceChunk) {
      h->paused = true;
      return CURL_READFUNC_PAUSE;
    }
    len = std::min(len, static_cast<size_t>(room));
  }
  auto r = (*h->read)(buf, len);
  if (!r) {
    h->callbackError = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r > 0) h->lastProgress = rt::Clock::now();
  return *r;
}

size_t WriteCb(char* buf, size_t size, size_t n, void* user) {
  auto* h = static_cast<FtpSession::Handle*>(user);
  auto st = (*h->write)(buf, size * n);
  if (!st) {
    h->callbackError = st.error();
    return 0;  // libcurl ends the transfer with a write error
  }
  h->lastProgress = rt::Clock::now();
  return size * n;
}

}  // namespace

rt::Status CheckFtpPath(const std::string& path) {
  if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return rt::Fail(rt::Errorf("invalid FTP path %q", path));
  return rt::Ok();
}

rt::Result<int64_t> ParseSizeReply(const std::string& reply) {
  int64_t n = -1;
  if (reply.size() > 4 && reply.compare(0, 4, "213 ") == 0) {
    const char* b = reply.data() + 4;
    const char* e = reply.data() + reply.size();
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec != std::errc() || p != e || n < 0) n = -1;
  }
  if (n < 0) return rt::Fail(rt::Errorf("SIZE: unexpected reply %q", reply));
  return n;
}

FtpSession::FtpSession(ServerEndpoint server, rt::Context ctx, std::chrono::seconds replyTimeout)
    : server_(std::move(server)),
      ctx_(std::move(ctx)),
      replyTimeout_(std::max(replyTimeout, std::chrono::seconds(1))),
      h_(new Handle) {
  GlobalInit();
  h_->watch = rt::Context::WithCancel(ctx_);
  // Without the thread a stop still ends the session at libcurl's next call to us.
  (void)h_->stopWatch.Go(
      [h = h_, watch = h_->watch, ctx = ctx_] { ShutDownOnStop(h, watch, ctx); });
  h_->multi = curl_multi_init();
  h_->easy = curl_easy_init();
  CURL* e = h_->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(e, CURLOPT_USERNAME, server_.Username.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, server_.Password.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h_->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ftpHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadCb);
  curl_easy_setopt(e, CURLOPT_READDATA, h_);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, h_);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, h_);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SockOptCb);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, h_);
  h_->plain = !server_.Tls.Enabled;
  // Paths are given whole, relative to the log-in directory, in each command.
  curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  // The reply wait and the stall of a data connection are watched here (see
  // watch()), from when our data has left; libcurl's own timers start when the
  // data is handed to the socket, and serve only as a far backstop.
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, kBackstopSeconds);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  if (server_.Tls.Enabled) {
    // AUTH TLS before the log-in and PROT P for every data connection; a server
    // that refuses either fails the operation, never falls back to plain FTP.
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(e, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!server_.Tls.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, server_.Tls.CAFile.c_str());
  }
}

FtpSession::~FtpSession() {
  // The connection stays in the multi handle's cache after the last operation;
  // closing the cache sends QUIT on it if it is still usable.
  curl_easy_cleanup(h_->easy);
  curl_multi_cleanup(h_->multi);
  h_->watch.Cancel();
  h_->stopWatch.Wait();
  delete h_;
}

std::string FtpSession::url(const std::string& path) const {
  std::string u = "ftp://" + server_.Address + "/";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      char* esc = curl_easy_escape(h_->easy, path.data() + start, static_cast<int>(end - start));
      u += esc ? esc : "";
      curl_free(esc);
    }
    if (end < path.size()) u += '/';
    start = end + 1;
  }
  return u;
}

rt::Status FtpSession::perform(const char* op, const std::string& path) {
  if (auto err = ctx_.Err()) return rt::Fail(*err);
  CURL* e = h_->easy;
  std::string u = url(path);
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  // The log-in is a few replies: each is watched like any other (watch()).
  auto connectLimit = std::chrono::milliseconds(std::chrono::seconds(kBackstopSeconds));
  long total = 0;
  if (auto dl = ctx_.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - rt::Clock::now());
    if (left <= 0ms) return rt::Fail(rt::DeadlineExceeded());
    // The context ends the operation first (it is looked at every kCancelPoll),
    // so that its own error is reported; these only back it up.
    connectLimit = std::min(connectLimit, std::chrono::milliseconds(left + 1s));
    total = static_cast<long>((left + 1s).count());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total);
  h_->errbuf[0] = '\0';
  h_->callbackError.reset();

  curl_multi_add_handle(h_->multi, e);
  h_->inOperation = true;
  h_->lastProgress = rt::Clock::now();
  CURLcode rc = CURLE_OK;
  bool done = false;
  bool cancelled = false;
  std::optional<rt::Error> stalled;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(h_->multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        rc = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ctx_.Done()) {
      cancelled = true;
      break;
    }
    if ((stalled = watch(op))) break;
    if (h_->paused && !h_->data.empty() &&
        h_->data.back().sndbuf - OutQueue(h_->data.back().fd) >= kPaceChunk) {
      h_->paused = false;
      curl_easy_pause(e, CURLPAUSE_CONT);
      continue;
    }
    auto wait = h_->paused ? kPausedPoll : kCancelPoll;
    curl_multi_poll(h_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Removing an unfinished transfer closes its connection without a QUIT.
  curl_multi_remove_handle(h_->multi, e);
  h_->inOperation = false;

  if (cancelled || (rc != CURLE_OK && ctx_.Done())) return rt::Fail(*ctx_.Err());
  if (stalled) return rt::Fail(*stalled);
  if (rc == CURLE_OK) return rt::Ok();
  if (h_->callbackError) return rt::Fail(rt::Errorf("ftp %s: %w", op, *h_->callbackError));
  std::string detail = h_->errbuf[0] != '\0' ? h_->errbuf : curl_easy_strerror(rc);
  return rt::Fail(rt::Errorf("ftp %s: %s", op, detail));
}

std::chrono::milliseconds FtpSession::replyWait() const {
  std::chrono::milliseconds wait = replyTimeout_;
  if (auto ti = TcpInfo(h_->control); ti && ti->tcpi_rtt > 0) {
    auto rto = std::chrono::microseconds(ti->tcpi_rtt + 4 * int64_t(ti->tcpi_rttvar));
    wait =
        std::max(wait, std::chrono::duration_cast<std::chrono::milliseconds>(rto * kReplyWaitRtos));
  }
  return wait;
}

std::optional<rt::Error> FtpSession::watch(const char* op) {
  auto now = rt::Clock::now();
  Handle& h = *h_;
  bool queued = false;
  // An acknowledgement that shrank a send queue is the server taking our data.
  auto look = [&](curl_socket_t fd, int& last) {
    int q = OutQueue(fd);
    if (q < last) h.lastProgress = now;
    last = q;
    if (q > 0) queued = true;
  };
  if (h.control != CURL_SOCKET_BAD) look(h.control, h.controlOutq);
  for (auto& d : h.data) {
    look(d.fd, d.outq);
    if (d.sndbuf == 0 || now - d.adjusted < kSendQueueAdjust) continue;
    auto ti = TcpInfo(d.fd);
    if (!ti) continue;
    // About a second of the best rate the server acknowledged.
    auto span = std::chrono::duration<double>(now - d.mark).count();
    double rate = span > 0 ? static_cast<double>(ti->tcpi_bytes_acked - d.ackedAtMark) / span : 0;
    d.peakRate = std::max(d.peakRate, rate);
    int64_t cap =
        std::clamp(static_cast<int64_t>(
                       d.peakRate * std::chrono::duration<double>(kSendQueueRateWindow).count()),
                   kSendQueueFloor, kSendQueueCeiling);
    d.adjusted = now;
    if (now - d.mark >= kSendQueueRateWindow) {
      d.mark = now;
      d.ackedAtMark = ti->tcpi_bytes_acked;
    }
    if (cap * 8 < d.sndbuf * 7 || cap * 8 > d.sndbuf * 9) {
      int half = static_cast<int>(cap / 2);
      if (::setsockopt(d.fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half) == 0) d.sndbuf = cap;
    }
  }
  auto wait = replyWait();
  auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - h.lastProgress);
  if (silent <= wait) return std::nullopt;
  if (queued)
    return rt::Errorf("ftp %s: the server acknowledged nothing for %d ms", op, silent.count());
  return rt::Errorf("ftp %s: the server has been silent for %d ms since our data had left", op,
                    silent.count());
}

namespace {

// Options of one operation; everything another operation may have set is reset.
void Prepare(CURL* e, bool nobody, bool upload, int64_t resumeFrom, curl_slist* quote,
             curl_slist* prequote, void* writeData) {
  curl_easy_setopt(e, CURLOPT_NOBODY, nobody ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_UPLOAD, upload ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));
  curl_easy_setopt(e, CURLOPT_QUOTE, quote);
  curl_easy_setopt(e, CURLOPT_PREQUOTE, prequote);
  if (writeData != nullptr) {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, writeData);
  } else {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  }
}

}  // namespace

rt::Status FtpSession::Login() {
  if (!server_.Tls.Refusal.empty()) return rt::Fail(rt::Errorf("ftp login: %s", server_.Tls.Refusal));
  if (server_.Tls.Enabled) {
    TlsSettings ca;
    ca.CAFile = server_.Tls.CAFile;
    if (auto st = CheckTlsFiles(ca); !st) return rt::Fail(rt::Errorf("ftp login: TLS: %w", st.error()));
  }
  Prepare(h_->easy, true, false, 0, nullptr, nullptr, nullptr);
  return perform("login", "");
}

rt::Status FtpSession::Command(const std::string& line) {
  if (auto st = CheckFtpPath(line); !st) return st;
  // "*": libcurl goes on when the server refuses the command.
  SList quote("*" + line);
  Prepare(h_->easy, true, false, 0, quote.list, nullptr, nullptr);
  return perform("command", "");
}

rt::Result<int64_t> FtpSession::Size(const std::string& path) {
  if (auto st = CheckFtpPath(path); !st) return rt::Fail(st.error());
  SList quote("*SIZE " + path);
  Prepare(h_->easy, true, false, 0, quote.list, nullptr, nullptr);
  size_t before = replies_.size();
  if (auto st = perform("size", ""); !st) return rt::Fail(st.error());
  if (replies_.size() <= before) return rt::Fail("SIZE: no reply");
  return ParseSizeReply(replies_.back());
}

rt::Status FtpSession::Store(const std::string& path, int64_t offset, const ReadFn& read) {
  if (auto st = CheckFtpPath(path); !st) return st;
  // REST right before STOR: the server writes on from that offset, which leaves
  // its copy the same as the local file's, byte for byte.
  SList prequote;
  if (offset > 0) prequote.list = curl_slist_append(nullptr, rt::Format("REST %d", offset).c_str());
  Prepare(h_->easy, false, true, 0, nullptr, prequote.list, nullptr);
  h_->read = &read;
  auto ti = TcpInfo(h_->control);
  bool shortTrips =
      ti && ti->tcpi_rtt > 0 && std::chrono::microseconds(ti->tcpi_rtt) < kShortRoundTrip;
  h_->sendQueueStart = shortTrips ? kSendQueueStart : kSendQueueFloor;
  h_->paced = ti && std::chrono::microseconds(ti->tcpi_rtt) >= kPacedRoundTrip;
  h_->paused = false;
  auto st = perform("store", path);
  h_->sendQueueStart = 0;
  h_->paced = h_->paused = false;
  h_->read = nullptr;
  return st;
}

rt::Status FtpSession::Retrieve(const std::string& path, int64_t offset, const WriteFn& write) {
  if (auto st = CheckFtpPath(path); !st) return st;
  Prepare(h_->easy, false, false, offset, nullptr, nullptr, h_);
  h_->write = &write;
  auto st = perform("retrieve", path);
  h_->write = nullptr;
  return st;
}

}  // namespace reporter
