#include "reporter/ftpclient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <set>
#include <span>
#include <vector>

#include "baseapp/log.h"
#include "baseapp/path.h"
#include "reporter/ftp_session.h"
#include "reporter/reporter.h"
#include "runtime/file.h"
#include "runtime/format.h"
#include "runtime/sys_error.h"
#include "runtime/thread_annotations.h"
#include "runtime/timer.h"

namespace reporter {

namespace log = baseapp::log;

namespace {

constexpr const char* kTag = "Reporter";


rt::Mutex g_busyMu;
std::set<std::string> g_busy GUARDED_BY(g_busyMu);

// Runs its function when the scope ends.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

// How an attempt failed: a stop error ends the call, any other is retried.
struct attemptError {
  rt::Error err;
  bool stop;
};
using AttemptResult = std::expected<void, attemptError>;

std::unexpected<attemptError> stopError(rt::Error e) {
  return std::unexpected(attemptError{std::move(e), true});
}
std::unexpected<attemptError> retry(rt::Error e) {
  return std::unexpected(attemptError{std::move(e), false});
}

// Attempts until one succeeds, one fails for good, or the call's context ends.
template <class Attempt>
rt::Status RunAttempts(const rt::Context& callCtx, const FtpTimings& t, Attempt attempt) {
  for (int n = 1; !callCtx.Done(); ++n) {
    AttemptResult r = attempt();
    if (r) return rt::Ok();
    // Said as it happens, so a transfer that keeps failing is not silent until its time-out.
    log::Debug("[%s] FTP attempt %d failed: %v", kTag, n,
               MaskURLPasswords(r.error().err.Message()));
    // An attempt cut short by the end of the call reports the call's end.
    if (callCtx.Done()) break;
    if (r.error().stop) return rt::Fail(r.error().err);
    callCtx.SleepFor(t.retryPause);
  }
  return rt::Fail(*callCtx.Err());
}

// The transfer's own context: the caller's with the time-out, cancelled when the
// call returns; the progress loggers it started are joined after that.
struct CallScope {
  rt::TaskGroup loggers;
  rt::Context ctx;
  CallScope(const rt::Context& parent, std::chrono::seconds timeout)
      : ctx(rt::Context::WithTimeout(parent, timeout)) {}
  ~CallScope() {
    // Cancel has to precede Wait: a logger sleeping between two lines wakes only for its next tick
    // or for the end of its context.
    ctx.Cancel();
    loggers.Wait();
  }
};

// What a download's owner file says: the request, the server's size, the
// bytes synced. size -1: nothing known.
struct DownloadNote {
  std::string owner;
  int64_t size = -1;
  int64_t synced = 0;
};

DownloadNote ParseDownloadNote(const std::string& text) {
  DownloadNote n;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    auto number = [](std::string_view v) -> int64_t {
      int64_t x = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      return ec == std::errc() && p == v.data() + v.size() && x >= 0 ? x : -1;
    };
    if (line.starts_with("request=")) n.owner = line.substr(8);
    else if (line.starts_with("size=")) n.size = number(line.substr(5));
    else if (line.starts_with("synced=")) n.synced = number(line.substr(7));
  }
  if (n.size < 0 || n.synced < 0 || n.synced > n.size) return DownloadNote{};
  return n;
}

}  // namespace

std::pair<std::function<void()>, bool> tryLockFile(const std::string& name) {
  rt::MutexLock lk(g_busyMu);
  if (!g_busy.insert(name).second) return {nullptr, false};
  return {[name] {
            rt::MutexLock lk(g_busyMu);
            g_busy.erase(name);
          },
          true};
}

// Example: for "/a/b//" the last non-slash is at index 3 and the slash before it at 2, so one
// character from index 3 is returned, "b".
std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

progressReader::progressReader(Source source, std::string filename, int64_t total,
                               int64_t transferred, std::string label, rt::Context ctx)
    : source_(std::move(source)),
      filename_(std::move(filename)),
      total_(total),
      transferred_(transferred),
      label_(std::move(label)),
      ctx_(std::move(ctx)) {}

rt::Result<size_t> progressReader::Read(char* buf, size_t len) {
  auto r = source_(buf, len);
  if (r && *r > 0) transferred_.fetch_add(static_cast<int64_t>(*r));
  // A count of 0 is taken as the end of data, whatever len was. The exchange lets only the first
  // such call log, so reading again at the end adds no second line.
  if (r && *r == 0) {
    int32_t expected = 0;
    if (doneLogged_.compare_exchange_strong(expected, 1)) {
      log::Info("[%s] 文件%q%s进度: 100.00%%, 剩余: %d字节, 总大小: %d字节", kTag, filename_,
                label_, total_ - transferred_.load(), total_);
    }
  }
  return r;
}

// Runs on the logger's task and never calls source_: the source refers to locals of the attempt,
// which may be gone while this task is still finishing.
void progressReader::startProgressLogger(std::chrono::milliseconds period) {
  rt::Ticker ticker(period);
  while (ticker.Wait(ctx_)) {
    if (doneLogged_.load() == 1) return;
    int64_t done = transferred_.load();
    // Also keeps the division below from a zero total: for an empty file 0 >= 0 returns here.
    if (done >= total_) return;
    log::Info("[%s] 文件%q%s进度: %.2f%%, 剩余: %d字节, 总大小: %d字节", kTag, filename_, label_,
              static_cast<double>(done) / static_cast<double>(total_) * 100, total_ - done, total_);
  }
}

std::shared_ptr<progressReader> newProgressReader(progressReader::Source source,
                                                  std::string filename, int64_t total,
                                                  int64_t transferred, std::string label,
                                                  const rt::Context& ctx, rt::TaskGroup& group,
                                                  std::chrono::milliseconds period) {
  auto r = std::make_shared<progressReader>(std::move(source), std::move(filename), total,
                                            transferred, std::move(label), ctx);
  // The task holds a shared pointer of its own, so the reader lives until the logger has left,
  // even after the attempt has dropped its reference.
  group.Go([r, period] { r->startProgressLogger(period); });
  return r;
}

rt::Result<std::string> uploadFileToFtp(const rt::Context& ctx, const std::string& localPath,
                                        const ServerEndpoint& server,
                                        std::chrono::seconds timeout) {
  return uploadFileToFtp(ctx, localPath, server, timeout,
                         FtpParams{SessionDUI(), baseapp::VarDir, {}});
}

rt::Result<std::string> uploadFileToFtp(const rt::Context& ctx, const std::string& localPath,
                                        const ServerEndpoint& server, std::chrono::seconds timeout,
                                        const FtpParams& params) {
  auto [release, ok] = tryLockFile(localPath);
  if (!ok) return rt::Fail(rt::Errorf("文件%q正在使用中", localPath));
  Defer unlock{release};
  CallScope call(ctx, timeout);
  const std::string& dui = params.dui;
  if (dui.empty()) return rt::Fail("无效DUI");

  auto file = rt::OpenFile(localPath, O_RDONLY | O_CLOEXEC);
  if (!file) return rt::Fail(file.error());
  const int fd = file->Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return rt::Fail(rt::SysError("stat", localPath, errno));
  const int64_t total = st.st_size;
  const std::string remotePath = dui + "/" + BaseName(localPath);
  if (auto s = CheckFtpPath(remotePath); !s) return rt::Fail(s.error());
  const FtpTimings& t = params.timings;

  auto attempt = [&]() -> AttemptResult {
    FtpSession ftp(server, call.ctx, t.replyTimeout);
    if (auto s = ftp.Login(); !s) return stopError(s.error());
    (void)ftp.Command("MKD " + dui);  // an existing directory is fine
    int64_t offset = 0;
    // A remote file longer than ours is not a copy of it: start over.
    if (auto size = ftp.Size(remotePath); size && *size <= total) offset = *size;
    if (::lseek(fd, offset, SEEK_SET) < 0) return stopError(rt::SysError("seek", localPath, errno));

    // This attempt's progress lines end with it.
    auto attemptCtx = rt::Context::WithCancel(call.ctx);
    Defer endLogger{[&] { attemptCtx.Cancel(); }};
    auto reader = newProgressReader(
        [&](char* buf, size_t len) { return rt::ReadSome(fd, buf, len, localPath); }, localPath,
        total, offset, "上传", attemptCtx, call.loggers, t.progressPeriod);
    auto stored = ftp.Store(remotePath, offset,
                            [&](char* buf, size_t len) { return reader->Read(buf, len); });
    if (!stored) return retry(stored.error());
    // A data connection that was closed early, rather than broken, can look like
    // a finished upload: the server's length tells. Without SIZE there is no check.
    if (auto size = ftp.Size(remotePath); size && *size != total) {
      return retry(
          rt::Errorf("服务器文件%q长度为%d字节, 与本地文件的%d字节不符", remotePath, *size, total));
    }
    return {};
  };
  if (auto s = RunAttempts(call.ctx, t, attempt); !s) return rt::Fail(s.error());
  return remotePath;
}

rt::Result<std::string> downloadFileFromFtp(const rt::Context& ctx, const ServerEndpoint& server,
                                            const std::string& remotePath,
                                            std::chrono::seconds timeout) {
  return downloadFileFromFtp(ctx, server, remotePath, timeout,
                             FtpParams{SessionDUI(), baseapp::VarDir, {}});
}

rt::Result<std::string> downloadFileFromFtp(const rt::Context& ctx, const ServerEndpoint& server,
                                            const std::string& remotePath,
                                            std::chrono::seconds timeout, const FtpParams& params) {
  auto [release, ok] = tryLockFile(remotePath);
  if (!ok) return rt::Fail(rt::Errorf("文件%q正在使用中", remotePath));
  Defer unlock{release};
  CallScope call(ctx, timeout);
  if (auto st = CheckFtpPath(remotePath); !st) return rt::Fail(st.error());

  const std::string localPath = params.varDir + "/" + BaseName(remotePath);
  // Two remote files of one name share the local file: one at a time.
  auto [releaseLocal, localOk] = tryLockFile("local:" + localPath);
  if (!localOk) return rt::Fail(rt::Errorf("文件%q正在使用中", localPath));
  Defer unlockLocal{releaseLocal};
  auto file = rt::OpenFile(localPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (!file) return rt::Fail(file.error());
  const int fd = file->Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return rt::Fail(rt::SysError("stat", localPath, errno));
  int64_t localOffset = st.st_size;
  const FtpTimings& t = params.timings;
  std::vector<char> buf(256 * 1024);
  // Which request the file belongs to, and what of it is known to be on disk.
  const bool owned = !params.owner.empty() && !params.ownerFile.empty();
  DownloadNote note;
  if (owned) {
    if (auto text = rt::ReadFile(params.ownerFile, 4096)) note = ParseDownloadNote(*text);
    if (note.owner != params.owner) note = DownloadNote{};
  }
  auto writeNote = [&](int64_t size, int64_t synced) {
    note = DownloadNote{params.owner, size, synced};
    (void)rt::WriteFileDurably(params.ownerFile, rt::Format("request=%s\nsize=%d\nsynced=%d\n",
                                                            params.owner, size, synced));
  };
  // A partial that can never be completed, and a file that never received a
  // byte, are removed when the call fails; what stays of an owned download is
  // synced and noted, so the next call of the same request goes on from there.
  bool hopeless = false;
  bool done = false;
  // The length from 0 that holds this request's bytes: the synced part it
  // started from and what this call wrote after it (-1: not known yet).
  int64_t goodEnd = -1;
  Defer cleanUp{[&] {
    if (done) return;
    struct stat now {};
    bool have = ::fstat(fd, &now) == 0;
    if (hopeless || (have && now.st_size == 0)) {
      ::unlink(localPath.c_str());
      if (owned) ::unlink(params.ownerFile.c_str());
    } else if (owned && have && note.size >= 0 && goodEnd >= 0 && ::fsync(fd) == 0) {
      writeNote(note.size, std::min<int64_t>({now.st_size, note.size, goodEnd}));
    }
  }};
  auto noSpace = [&](int64_t needed) -> AttemptResult {
    hopeless = true;
    struct statvfs vfs {};
    uint64_t avail = ::statvfs(params.varDir.c_str(), &vfs) == 0
                         ? static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize
                         : 0;
    return stopError(rt::Errorf("no space left: %q needs %d more bytes and %d are kept free, %d "
                                "are available",
                                remotePath, std::max<int64_t>(0, needed), params.spaceReserve,
                                avail));
  };

  auto attempt = [&]() -> AttemptResult {
    FtpSession ftp(server, call.ctx, t.replyTimeout);
    if (auto s = ftp.Login(); !s) return stopError(s.error());
    auto size = ftp.Size(remotePath);
    if (!size) return stopError(size.error());
    if (*size < localOffset) localOffset = 0;
    if (owned) {
      // Only bytes this request wrote and synced count; anything else starts over.
      int64_t trusted = note.size == *size ? std::min(note.synced, localOffset) : 0;
      if (trusted != localOffset || note.size != *size) {
        localOffset = trusted;
        if (::ftruncate(fd, localOffset) != 0)
          return stopError(rt::SysError("truncate", localPath, errno));
        writeNote(*size, localOffset);
      }
      goodEnd = std::max(goodEnd, localOffset);
    }
    if (::lseek(fd, localOffset, SEEK_SET) < 0)
      return stopError(rt::SysError("seek", localPath, errno));
    struct statvfs vfs {};
    if (::statvfs(params.varDir.c_str(), &vfs) == 0) {
      uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      uint64_t needed = static_cast<uint64_t>(*size - localOffset);
      if (needed + params.spaceReserve > avail) return noSpace(*size - localOffset);
    }
    bool full = false;
    bool tooLong = false;

    // libcurl pushes what arrives; the reader takes it from here.
    std::span<const char> pending;
    auto source = [&](char* out, size_t len) -> rt::Result<size_t> {
      size_t n = std::min(len, pending.size());
      if (n > 0) std::memcpy(out, pending.data(), n);
      pending = pending.subspan(n);
      return n;
    };
    auto attemptCtx = rt::Context::WithCancel(call.ctx);
    Defer endLogger{[&] { attemptCtx.Cancel(); }};
    auto reader = newProgressReader(source, remotePath, *size, localOffset, "下载", attemptCtx,
                                    call.loggers, t.progressPeriod);
    int64_t copied = 0;
    auto retrieved = ftp.Retrieve(remotePath, localOffset, [&](const char* data, size_t len) {
      // Never a byte past what the server said the file holds: a server that
      // sends more would fill the disk.
      if (static_cast<int64_t>(len) > *size - localOffset - copied) {
        tooLong = true;
        return rt::Status(rt::Fail("more data than the server's size"));
      }
      pending = {data, len};
      while (!pending.empty()) {
        auto n = reader->Read(buf.data(), buf.size());
        if (!n) return rt::Status(rt::Fail(n.error()));
        if (auto w = rt::WriteAll(fd, {buf.data(), *n}, localPath); !w) {
          full = errno == ENOSPC;
          return w;
        }
        copied += static_cast<int64_t>(*n);
      }
      return rt::Ok();
    });
    goodEnd = std::max(goodEnd, localOffset + copied);
    if (tooLong) {
      hopeless = true;
      return stopError(rt::Errorf("文件%q: the server sends more than the %d bytes its SIZE "
                                  "announced", remotePath, *size));
    }
    if (full) return noSpace(*size - localOffset - copied);
    // Everything the server announced has come: a retry would fetch no more
    // (a server that keeps sending past it ends the transfer with an error).
    // A stop still ends the call as a stop.
    if (!retrieved && (copied == 0 || localOffset + copied != *size || call.ctx.Done())) {
      return retry(retrieved.error());
    }
    (void)reader->Read(buf.data(), 0);  // the end of data: the completion line
    if (localOffset + copied != *size) {
      return retry(
          rt::Errorf("文件%q只收到%d字节, 应为%d字节", remotePath, localOffset + copied, *size));
    }
    localOffset += copied;
    // Whatever lay beyond the server file's length is not part of it.
    if (::ftruncate(fd, localOffset) != 0)
      return stopError(rt::SysError("truncate", localPath, errno));
    return {};
  };
  if (auto s = RunAttempts(call.ctx, t, attempt); !s) return rt::Fail(s.error());
  // On disk before anyone trusts its checksum: a power cut must not leave a
  // file of full length that a later call takes as complete.
  if (::fsync(fd) != 0) return rt::Fail(rt::SysError("fsync", localPath, errno));
  if (owned) writeNote(localOffset, localOffset);
  done = true;
  return localPath;
}

}  // namespace reporter
