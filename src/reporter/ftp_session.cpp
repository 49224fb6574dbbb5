#include "reporter/ftp_session.h"

#include <curl/curl.h>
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

// How often a blocked operation looks at its context.
constexpr auto kCancelPoll = 100ms;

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
  if (h->control == CURL_SOCKET_BAD) h->control = fd;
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
  return ::close(fd);
}

}  // namespace

size_t ftpHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<FtpSession*>(user);
  size_t len = size * n;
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
  auto r = (*h->read)(buf, size * n);
  if (!r) {
    h->callbackError = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

size_t WriteCb(char* buf, size_t size, size_t n, void* user) {
  auto* h = static_cast<FtpSession::Handle*>(user);
  auto st = (*h->write)(buf, size * n);
  if (!st) {
    h->callbackError = st.error();
    return 0;  // libcurl ends the transfer with a write error
  }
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
  long secs = static_cast<long>(replyTimeout_.count());
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
  // A data connection that moves nothing for that long counts as dead.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, secs);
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
  auto connectLimit = std::chrono::duration_cast<std::chrono::milliseconds>(replyTimeout_);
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
  CURLcode rc = CURLE_OK;
  bool done = false;
  bool cancelled = false;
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
    curl_multi_poll(h_->multi, nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr);
  }
  // Removing an unfinished transfer closes its connection without a QUIT.
  curl_multi_remove_handle(h_->multi, e);
  h_->inOperation = false;

  if (cancelled || (rc != CURLE_OK && ctx_.Done())) return rt::Fail(*ctx_.Err());
  if (rc == CURLE_OK) return rt::Ok();
  if (h_->callbackError) return rt::Fail(rt::Errorf("ftp %s: %w", op, *h_->callbackError));
  std::string detail = h_->errbuf[0] != '\0' ? h_->errbuf : curl_easy_strerror(rc);
  return rt::Fail(rt::Errorf("ftp %s: %s", op, detail));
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
  auto st = perform("store", path);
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
