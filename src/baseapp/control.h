// The local control socket that rtuctl talks to: a Unix socket in StatusDir,
// mode 0600, one JSON object a line in each direction. Answers come from memory
// (the status registry, the log's last lines); no secret is ever in one.
//
// Requests: {"cmd":"status"}, {"cmd":"log","n":N,"follow":bool},
// {"cmd":"level","level":WORD}, and what the modules add (photo, sample).
// Every answer carries "ok" and the station's "version"; a failure "error".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task_group.h"

namespace baseapp::control {

/// Builds the answer to one request. A quick handler runs on the socket thread
/// and must not block; a slow one runs on a thread of the server's and should
/// end when `ctx` is done (the station stops).
using Handler =
    std::function<nlohmann::json(const nlohmann::json& request, const rt::Context& ctx)>;

/// Adds members to the status answer; runs on the socket thread.
using StatusSource = std::function<void(nlohmann::json& status)>;

struct ServerOptions {
  std::string path;
  /// A client that sends no complete request in this time is let go.
  std::chrono::milliseconds idleLimit{10000};
  /// How often followers get the new log lines.
  std::chrono::milliseconds followPeriod{200};
};

/// One socket, one thread serving it, and the threads of slow requests; all
/// joined by Stop. Handle and AddStatus are for before Start.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Handle(const std::string& cmd, Handler handler, bool slow = false);
  void AddStatus(StatusSource source);

  /// Makes the socket (an old one at the path is replaced) and starts the thread.
  rt::Status Start();
  /// Ends the thread and the slow requests, closes every client and removes the
  /// socket. Idempotent; safe when Start never ran.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The station's server at StatusDir/ExeName.sock with status, log and level.
/// A socket that cannot be made is logged; the station runs on without it.
void ModuleInit();
/// Stops the station's server and joins its threads.
void ModuleExit();
/// Adds a request or a status source to the station's server (before ModuleInit
/// or after: what is added later is served from then on).
void Handle(const std::string& cmd, Handler handler, bool slow = false);
void AddStatus(StatusSource source);

/// The socket path of a station whose executable is `exePath`'s sibling named
/// `exeName`: <dir>/status/<exeName>.sock.
std::string SocketPath(const std::string& statusDir, const std::string& exeName);

}  // namespace baseapp::control
