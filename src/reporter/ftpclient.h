// Single-file FTP transfers to and from the photo server: resume from what the
// destination already holds, a retry every second until the time-out, one
// transfer per file at a time in this process, and progress in the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "reporter/servers_cfg.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task_group.h"

namespace reporter {

/// Waits and limits of a transfer. The defaults are the station's; tests shorten them.
struct FtpTimings {
  /// Pause after a failed attempt before the next one.
  std::chrono::milliseconds retryPause{1000};
  /// Period of the progress lines.
  std::chrono::milliseconds progressPeriod{2000};
  /// Longest wait for a control reply, and longest stall of a data connection,
  /// before an attempt counts as failed (whole seconds, at least one), counted
  /// from when our data had left; longer on a link of long round trips. A
  /// server's segments lost in an outage of the cellular link come again only
  /// after its retransmission back-off, up to about twice the outage later.
  std::chrono::seconds replyTimeout{60};
};

/// What a transfer takes from the rest of the station, passed explicitly by tests.
struct FtpParams {
  std::string dui;     // the station's directory on the server (uploads)
  std::string varDir;  // where downloads go
  FtpTimings timings;
  /// Bytes a download leaves free in varDir, for photos and the log.
  uint64_t spaceReserve = 4u << 20;
  /// When both are set, a download notes in `ownerFile` which request it
  /// belongs to (`owner`), the server's size and how many of its bytes are
  /// synced to disk; a file already there is resumed only for that same
  /// request and size, and only from the bytes synced (a power cut can leave
  /// a file of full length that holds zeros). Otherwise it starts from 0.
  std::string owner = {};
  std::string ownerFile = {};
};

/// Stores `localPath` as "<DUI>/<base name>" on `server` and returns that path.
/// The DUI is the server session's. Blocks the caller; `ctx` (and `timeout`)
/// end it, a running transfer within about a second.
rt::Result<std::string> uploadFileToFtp(const rt::Context& ctx, const std::string& localPath,
                                        const ServerEndpoint& server, std::chrono::seconds timeout);
rt::Result<std::string> uploadFileToFtp(const rt::Context& ctx, const std::string& localPath,
                                        const ServerEndpoint& server, std::chrono::seconds timeout,
                                        const FtpParams& params);

/// Fetches `remotePath` into "<VarDir>/<base name>" and returns that local path,
/// synced to disk. A server that sends more than its SIZE said ends the call:
/// nothing past that size is written, and the partial file is removed.
rt::Result<std::string> downloadFileFromFtp(const rt::Context& ctx, const ServerEndpoint& server,
                                            const std::string& remotePath,
                                            std::chrono::seconds timeout);
rt::Result<std::string> downloadFileFromFtp(const rt::Context& ctx, const ServerEndpoint& server,
                                            const std::string& remotePath,
                                            std::chrono::seconds timeout, const FtpParams& params);

// The parts below are shared with the tests.

/// Marks `name` busy in this process. On success (second = true) the first
/// member releases it again; when the name is already busy, nothing changes.
std::pair<std::function<void()>, bool> tryLockFile(const std::string& name);

/// The last element of a slash-separated path, trailing slashes ignored;
/// "." for an empty path and "/" for a path of slashes only.
std::string BaseName(const std::string& path);

/// Counts the bytes read through it and logs the transfer's progress: a line
/// every period while the transfer runs, and one 100.00% line at the end of data.
class progressReader {
 public:
  /// Fills the buffer; 0 at the end of data.
  using Source = std::function<rt::Result<size_t>(char* buf, size_t len)>;

  progressReader(Source source, std::string filename, int64_t total, int64_t transferred,
                 std::string label, rt::Context ctx);

  /// Reads from the source and counts what came; the source's result unchanged.
  rt::Result<size_t> Read(char* buf, size_t len);
  int64_t Transferred() const { return transferred_.load(); }

  /// The periodic logger: ends with ctx, once the completion line was logged,
  /// or once nothing is left to transfer.
  void startProgressLogger(std::chrono::milliseconds period);

 private:
  Source source_;
  const std::string filename_;
  const int64_t total_;
  std::atomic<int64_t> transferred_;
  const std::string label_;
  const rt::Context ctx_;
  std::atomic<int32_t> doneLogged_{0};
};

/// A reader with its logger already running as a task of `group`.
std::shared_ptr<progressReader> newProgressReader(progressReader::Source source,
                                                  std::string filename, int64_t total,
                                                  int64_t transferred, std::string label,
                                                  const rt::Context& ctx, rt::TaskGroup& group,
                                                  std::chrono::milliseconds period);

}  // namespace reporter
