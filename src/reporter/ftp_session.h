// The FTP client operations a transfer is made of, over libcurl: one object is
// one control connection, which libcurl keeps open from one operation to the
// next. Binary type and passive data connections (EPSV, then PASV) throughout;
// explicit TLS on both connections when the server's settings ask for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reporter/servers_cfg.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace reporter {

/// Not thread-safe: one owner at a time. Every operation blocks until it is over,
/// `ctx` is done (at once: its sockets are shut down; reported as ctx's error) or
/// the server has been silent for the reply time-out (longer on a slow link)
/// counted from when our data had left: from when the last of our bytes was
/// acknowledged, not from when it was handed to the socket.
class FtpSession {
 public:
  /// Hands the next bytes to send; 0 at the end of the file.
  using ReadFn = std::function<rt::Result<size_t>(char* buf, size_t len)>;
  /// Takes the next received bytes.
  using WriteFn = std::function<rt::Status(const char* buf, size_t len)>;

  FtpSession(ServerEndpoint server, rt::Context ctx, std::chrono::seconds replyTimeout);
  /// Quits: a connection that is still usable gets its QUIT before it closes.
  ~FtpSession();
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  /// Connects to the server and logs in.
  rt::Status Login();
  /// Sends one command; a refusal by the server is not an error.
  rt::Status Command(const std::string& line);
  /// SIZE of a path relative to the log-in directory.
  rt::Result<int64_t> Size(const std::string& path);
  /// STOR of `path`; a non-zero offset sends "REST <offset>" right before it.
  rt::Status Store(const std::string& path, int64_t offset, const ReadFn& read);
  /// RETR of `path` from `offset` ("REST" first when it is not 0). An offset equal
  /// to the file's length retrieves nothing.
  rt::Status Retrieve(const std::string& path, int64_t offset, const WriteFn& write);

  /// The server's reply lines seen so far, oldest first (for tests and errors).
  const std::vector<std::string>& Replies() const { return replies_; }

  struct Handle;  // libcurl's handles and what its callbacks need

 private:
  rt::Status perform(const char* op, const std::string& path);
  /// Between two turns of an operation: an error when the server has neither
  /// replied nor taken any of our data for longer than replyWait(); also keeps
  /// an upload's send queue at its size.
  std::optional<rt::Error> watch(const char* op);
  /// The configured reply time-out, or longer where the control connection's
  /// round trips are long.
  std::chrono::milliseconds replyWait() const;
  std::string url(const std::string& path) const;

  const ServerEndpoint server_;
  const rt::Context ctx_;
  const std::chrono::seconds replyTimeout_;
  Handle* h_;
  std::vector<std::string> replies_;
  std::string partialReply_;
  friend size_t ftpHeaderLine(char*, size_t, size_t, void*);
};

/// Paths go into FTP commands: a CR, LF or NUL would start a command of its own.
rt::Status CheckFtpPath(const std::string& path);

/// The number of a "213 <n>" reply; an error for anything else.
rt::Result<int64_t> ParseSizeReply(const std::string& reply);

}  // namespace reporter
