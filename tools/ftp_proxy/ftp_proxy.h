// An FTP proxy that puts faults between a client and a real FTP server: it
// relays the control connection line by line, gives the client data ports of
// its own in the replies to PASV and EPSV, relays the data connections behind
// them, and on request breaks either kind of connection in chosen ways.
//
// Faults (one a line; each acts once unless prefixed by "always" or "repeat N"):
//   cut BYTES          the next data connection is reset after BYTES bytes
//   trunc BYTES        the next data connection is closed cleanly after BYTES bytes
//   refuse             the next data port offered to the client refuses connections
//   answer CMD TEXT..  the next CMD is answered with TEXT ("451 busy") and not forwarded
//   garbage CMD        the next CMD is answered with a line that is no FTP reply
//   hang CMD           the next CMD gets the first bytes of a reply, then silence
//   close CMD          the control connection is closed when CMD arrives
//   delay CMD MS       the reply to the next CMD is held back for MS milliseconds
//   slow RATE          the next data connection takes the client's bytes at RATE
//                      bytes per second, through a small receive window
//   drop CMD           the reply to the next CMD is never passed on
//   drop CMD CODE      the same for its reply with CODE; the replies before it pass
//   clear              removes every pending fault
// CMD is a command verb such as STOR, or "*" for any command.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/task_group.h"

namespace ftpproxy {

/// What went through one data connection.
struct DataRecord {
  int64_t toServer = 0;  // bytes from the client to the server
  int64_t toClient = 0;  // bytes from the server to the client
  std::string fault;     // "", "cut", "trunc" or "refuse"
};

/// Thread-safe. Stop() (or the destructor) closes every connection and joins
/// every thread the proxy started.
class FtpProxy {
 public:
  /// `events` (may be null) receives one line per fault that fired and per
  /// data connection that ended; it is called from the proxy's threads.
  FtpProxy(std::string listenHost, int listenPort, std::string upstreamHost, int upstreamPort,
           std::function<void(const std::string&)> events = nullptr);
  ~FtpProxy();
  FtpProxy(const FtpProxy&) = delete;
  FtpProxy& operator=(const FtpProxy&) = delete;

  /// Starts listening; false with a reason when the port cannot be had.
  bool Start(std::string* err);
  void Stop();
  /// The port it listens on (useful after asking for port 0).
  int Port() const { return port_; }

  /// Applies one fault line; an empty text on success, else what is wrong with it.
  std::string Apply(const std::string& line);

  std::vector<DataRecord> DataConnections() const;
  /// Commands the clients sent, in order (PASS with its argument hidden).
  std::vector<std::string> Commands() const;

  struct Fault;
  struct Session;

 private:
  void acceptLoop();
  void runSession(int clientFd);
  void clientToServer(const std::shared_ptr<Session>& s);
  void serverToClient(const std::shared_ptr<Session>& s);
  std::string openDataPort(const std::string& reply, const std::string& upstreamIp);
  void relayData(int listenFd, std::string upstreamIp, int upstreamPort, int64_t rate = 0);
  bool takeFault(const std::string& kind, const std::string& verb, Fault* out);
  void event(const std::string& line);
  void track(int fd);
  void untrack(int fd);

  const std::string listenHost_;
  int port_;
  const std::string upstreamHost_;
  const int upstreamPort_;
  std::function<void(const std::string&)> events_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // guards the members below
  std::vector<Fault> faults_;
  std::vector<DataRecord> data_;
  std::vector<std::string> commands_;
  std::vector<int> openFds_;

  rt::TaskGroup tasks_;  // last: joined before the members above go away
};

}  // namespace ftpproxy
