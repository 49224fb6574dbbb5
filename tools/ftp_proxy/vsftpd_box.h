// A real vsftpd for one test or benchmark: on 127.0.0.1 at a free port, with a
// configuration, a password file and a user of its own. It runs in a private
// user, mount and PID namespace whose /etc/passwd, /etc/group and /etc/shadow
// are the box's own, so nothing of the host's /etc is read or changed.
// Needs root (the namespace's user map gives the FTP user its own uid).
#pragma once

#include <sys/types.h>

#include <string>

namespace ftpproxy {

class VsftpdBox {
 public:
  static constexpr const char* kUser = "stationftp";
  static constexpr const char* kPassword = "ftppass";

  /// Starts the server and waits until it accepts connections; see Running().
  /// `extraConfig`: lines added to vsftpd.conf (TLS settings, for instance).
  explicit VsftpdBox(std::string extraConfig = "");
  /// Ends every process of the namespace and removes the box's files.
  ~VsftpdBox();
  VsftpdBox(const VsftpdBox&) = delete;
  VsftpdBox& operator=(const VsftpdBox&) = delete;

  bool Running() const { return initPid_ > 0; }
  /// Why it is not running.
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  /// "127.0.0.1:<port>", as the station's ServerAddress has it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// The FTP user's home on the host: the server's "/" for that user.
  const std::string& Home() const { return home_; }

  /// Writes a file (and its directories) below Home(), owned by the FTP user.
  bool Put(const std::string& relPath, const std::string& content) const;
  /// The content of a file below Home(); empty when it cannot be read.
  std::string Get(const std::string& relPath) const;
  bool Exists(const std::string& relPath) const;
  /// Kills every session process, as if each client's connections broke at
  /// once; the server itself keeps listening. The number of processes killed.
  int KillSessions();
  /// vsftpd's protocol log: every command and reply so far (PASS is masked by vsftpd).
  std::string Log() const;

 private:
  bool launch();
  void kill();

  std::string extraConfig_, dir_, home_, error_;
  int port_ = 0;
  pid_t unsharePid_ = -1;
  pid_t initPid_ = -1;
  int ownerFd_ = -1;  // the namespace ends when this closes, also when we crash
};

}  // namespace ftpproxy
