// The TCP connection under the MQTT client, seen from outside the library: how
// long the broker has been silent, and a way to drop the connection without an
// MQTT DISCONNECT (so the broker publishes the will). Paho offers neither: it
// has no ping time-out of its own and its disconnect always says goodbye.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace reporter {

/// Inodes of the sockets the process holds now (taken before a connect).
std::set<ino_t> SocketInodes();

/// Whether this kernel tells how long a TCP peer has been silent (user-mode
/// emulators do not); without it only the library's own keep-alive is left.
bool SilenceIsMeasurable();

/// The broker's TCP port in a URL such as "tcp://host:1883" (the scheme's
/// default when none is given); 0 when the URL names none that can be told.
int BrokerPort(const std::string& url);

class LinkSocket {
 public:
  LinkSocket() = default;
  ~LinkSocket() { Forget(); }
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  /// Takes hold of the one TCP socket connected to `port` that is not among
  /// `before`; false (and nothing held) when there is not exactly one.
  bool Find(const std::set<ino_t>& before, int port);
  bool Held() const { return fd_ >= 0; }
  /// Time since the broker last sent a byte; nothing when no socket is held
  /// or the kernel does not tell.
  std::optional<std::chrono::milliseconds> Silence() const;
  /// Time since the process last sent the broker data (a ping, a publish);
  /// nothing as for Silence().
  std::optional<std::chrono::milliseconds> SinceSent() const;
  /// Shuts the connection down in both directions; the library sees the
  /// connection end as if the broker had closed it.
  void Drop() const;
  /// Lets go of the socket (the library keeps its own descriptor).
  void Forget();

 private:
  int fd_ = -1;  // our own duplicate, so the number can never name another socket
};

}  // namespace reporter
