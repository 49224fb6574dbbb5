/*
 * Runs a vsftpd inside its own user, mount and PID namespace and lets a test reach its files, log
 * and session processes from the host. The constructor lays out a temporary directory, then calls
 * launch(), which starts unshare, writes the id maps from outside and only then releases the
 * waiting child through a FIFO. kill() undoes a launch at whatever step it stopped, so it serves
 * both failed tries and the destructor. The pids and the owner pipe are the state these share, and
 * initPid_ also decides Running(). File access goes straight to the home directory on the host,
 * without FTP.
 */
#include "vsftpd_box.h"

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/net.h"

extern char** environ;

namespace ftpproxy {

namespace {

using namespace std::chrono_literals;
using testsupport::Accepts;
using testsupport::FreeTcpPort;
using testsupport::ReadFile;

// Namespace uid n is host uid 200000 + n (root stays root), as in the
// station-in-a-box's carrier.
constexpr int kFtpUid = 2000;
constexpr int kHostFtpUid = 200000 + kFtpUid;
// Each row is first id inside, first id outside, count. Uid 2000 falls in the second row: 200001 +
// (2000 - 1) = 202000, which is kHostFtpUid, so the two must change together.
constexpr const char* kIdMap = "0 0 1\n1 200001 65535\n";

// Opens without O_CREAT, so a /proc entry that has gone is a failure, and so is a short write.
bool WriteOnce(const std::string& path, const std::string& data) {
  // An id map must arrive in a single write.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  return ok;
}

}  // namespace

// Does not throw on a failed step of its own checks: it leaves initPid_ at -1, so Running() is
// false and Error() gives the reason.
VsftpdBox::VsftpdBox(std::string extraConfig) : extraConfig_(std::move(extraConfig)) {
  if (geteuid() != 0) {
    error_ = "a vsftpd of its own needs root (user namespace with an id map)";
    return;
  }
  char tmpl[] = "/tmp/fieldrtu-vsftpd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // mkdtemp makes the directory 0700; the FTP user, who is not root, must be able to pass through
  // it to reach its home.
  chmod(dir_.c_str(), 0755);
  home_ = dir_ + "/home";
  std::filesystem::create_directories(dir_ + "/etc");
  std::filesystem::create_directories(dir_ + "/empty");
  std::filesystem::create_directories(home_);
  // The host sees uid 202000 here, the namespace sees 2000, matching the passwd entry written
  // below.
  chown(home_.c_str(), kHostFtpUid, kHostFtpUid);

  const char* hash = crypt(kPassword, "$6$fieldrtutest$");
  std::ofstream(dir_ + "/etc/passwd")
      << "root:x:0:0:root:/root:/bin/sh\n"
      << kUser << ":x:" << kFtpUid << ":" << kFtpUid << ":ftp:" << home_ << ":/bin/sh\n"
      << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(dir_ + "/etc/group") << "root:x:0:\n"
                                     << kUser << ":x:" << kFtpUid << ":\nnogroup:x:65534:\n";
  std::ofstream(dir_ + "/etc/shadow")
      << "root:*:19000:0:99999:7:::\n"
      << kUser << ":" << (hash ? hash : "!") << ":19000:0:99999:7:::\n";
  chmod((dir_ + "/etc/shadow").c_str(), 0640);
  // PID 1 of the namespace: our own user files, a read-only view of the host
  // except /tmp, then vsftpd; it stays while the box's owner lives.
  std::ofstream(dir_ + "/init.sh") << "set -e\n"
                                      "D=$1\n"
                                      "for f in passwd group shadow; do\n"
                                      "  mount --bind \"$D/etc/$f\" \"/etc/$f\"\n"
                                      "done\n"
                                      "mount --bind /tmp /tmp\n"
                                      "mount -o remount,bind,ro /\n"
                                      "vsftpd \"$D/vsftpd.conf\" &\n"
                                      // The box's owner holds the other end of fd 3:
                                      // when the owner is gone, so is the namespace.
                                      "read x <&3 || true\n";
  // launch() can fail with initPid_ already set, so kill() must reset it before the loop tests
  // Running() again.
  for (int tries = 0; tries < 3 && !Running(); ++tries) {
    if (!launch()) kill();
  }
}

// The processes go first, so that none still uses the directory while it is removed. The
// error_code overload reports failures without throwing from the destructor.
VsftpdBox::~VsftpdBox() {
  kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool VsftpdBox::launch() {
  port_ = FreeTcpPort();
  // background=NO keeps vsftpd a direct child of the init shell, which is where KillSessions()
  // looks for it.
  std::ofstream(dir_ + "/vsftpd.conf")
      << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
      << "listen_address=127.0.0.1\nlisten_port=" << port_ << "\n"
      << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
      << "chroot_local_user=YES\nallow_writeable_chroot=YES\n"
      << "pasv_enable=YES\nconnect_from_port_20=NO\n"
      << "secure_chroot_dir=" << dir_ << "/empty\n"
      << "pam_service_name=vsftpd\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
      << "delay_failed_login=0\n"
      << "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" << dir_ << "/vsftpd.log\n"
      << extraConfig_;

  std::string fifo = dir_ + "/go";
  // An earlier try leaves its FIFO behind, and mkfifo fails on an existing path.
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    error_ = "mkfifo failed";
    return false;
  }
  std::string log = dir_ + "/ns.log";
  std::string init = dir_ + "/init.sh";
  // The inner shell gets the FIFO as $1 and blocks reading it; after the shift, "$@" is /bin/sh,
  // init.sh and the box directory. The exec keeps PID 1, and because it happens once uid 0 is
  // mapped, the new program has the capabilities its mounts need.
  const char* argv[] = {"unshare",
                        "--user",
                        "--mount",
                        "--pid",
                        "--fork",
                        "--kill-child",
                        "--propagation",
                        "private",
                        "sh",
                        "-c",
                        "read x < \"$1\"; shift; exec \"$@\"",
                        "sh",
                        fifo.c_str(),
                        "/bin/sh",
                        init.c_str(),
                        dir_.c_str(),
                        nullptr};
  int owner[2];
  // Close-on-exec keeps the write end out of the child; the copy made at fd 3 loses that flag and
  // survives. With this process holding the write end, closing it gives init.sh end of file.
  if (pipe2(owner, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  ownerFd_ = owner[1];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, owner[0], 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawnp(&unsharePid_, "unshare", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(owner[0]);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, and kill() must not act on it. The error is in
    // rc, not errno.
    unsharePid_ = -1;
    error_ = std::string("unshare: ") + std::strerror(rc);
    return false;
  }
  // The child of unshare is the namespace's PID 1, waiting at the FIFO.
  std::string children =
      "/proc/" + std::to_string(unsharePid_) + "/task/" + std::to_string(unsharePid_) + "/children";
  // The list stays empty until unshare has forked, so this polls for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && initPid_ <= 0; ++i) {
    std::istringstream(ReadFile(children)) >> initPid_;
    if (initPid_ <= 0) std::this_thread::sleep_for(10ms);
  }
  if (initPid_ <= 0) {
    error_ = "unshare did not start its child: " + ReadFile(log);
    return false;
  }
  std::string proc = "/proc/" + std::to_string(initPid_);
  if (!WriteOnce(proc + "/uid_map", kIdMap) || !WriteOnce(proc + "/gid_map", kIdMap)) {
    error_ = "cannot write the namespace's id maps";
    return false;
  }
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    // A non-blocking open for writing fails until the child has the FIFO open for reading, so a
    // child that died costs a timeout instead of a hang.
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  if (fd < 0 || write(fd, "go\n", 3) != 3) {
    if (fd >= 0) close(fd);
    error_ = "the namespace did not take its start signal";
    return false;
  }
  close(fd);
  // The network is not unshared, so the port can be probed on the host's own loopback.
  for (int i = 0; i < 500; ++i) {
    if (Accepts(port_)) return true;
    if (ReadFile(log).find("OOPS") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  error_ = "vsftpd did not listen on port " + std::to_string(port_) + ": " + ReadFile(log);
  return false;
}

void VsftpdBox::kill() {
  if (initPid_ > 0) {
    // Only while it is still the child of our unshare: then killing the
    // namespace's PID 1 ends every process in it.
    std::string status = ReadFile("/proc/" + std::to_string(initPid_) + "/status");
    // The closing newline makes the match exact: parent 12 must not match 123.
    std::string want = "PPid:\t" + std::to_string(unsharePid_) + "\n";
    if (status.find(want) != std::string::npos) ::kill(initPid_, SIGKILL);
  }
  if (unsharePid_ > 0) {
    // --kill-child: unshare ends with its child; make sure it does.
    for (int i = 0; i < 300; ++i) {
      // Zero means still running; a reaped child or an error ends the wait. SIGKILL follows after
      // about 1 s, and the wait gives up after about 3 s.
      if (waitpid(unsharePid_, nullptr, WNOHANG) != 0) break;
      std::this_thread::sleep_for(10ms);
      if (i == 100) ::kill(unsharePid_, SIGKILL);
    }
  }
  unsharePid_ = -1;
  initPid_ = -1;
  if (ownerFd_ >= 0) close(ownerFd_);
  ownerFd_ = -1;
}

bool VsftpdBox::Put(const std::string& relPath, const std::string& content) const {
  std::filesystem::path p = home_ + "/" + relPath;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  // Climbs from the file's directory to just below home: for "a/b/c.txt" it changes a/b, then a.
  // Directories made here belong to root until then.
  for (auto d = p.parent_path(); d.string().size() > home_.size(); d = d.parent_path())
    chown(d.c_str(), kHostFtpUid, kHostFtpUid);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return chown(p.c_str(), kHostFtpUid, kHostFtpUid) == 0;
}

std::string VsftpdBox::Get(const std::string& relPath) const {
  return ReadFile(home_ + "/" + relPath);
}

namespace {

// Reads the children of the main thread only; empty text gives an empty list.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                "/children"));
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

}  // namespace

int VsftpdBox::KillSessions() {
  if (initPid_ <= 0) return 0;
  // The namespace's PID 1 runs vsftpd, whose children are the sessions.
  int killed = 0;
  for (pid_t server : Children(initPid_)) {
    if (ReadFile("/proc/" + std::to_string(server) + "/comm") != "vsftpd\n") continue;
    std::vector<pid_t> todo = Children(server);
    while (!todo.empty()) {
      // Children are listed before their parent is killed, since orphans move to another parent
      // and would be missed. The walk starts below the server, so the listener survives, and only
      // successful kills count.
      pid_t p = todo.back();
      todo.pop_back();
      for (pid_t c : Children(p)) todo.push_back(c);
      killed += ::kill(p, SIGKILL) == 0;
    }
  }
  return killed;
}

std::string VsftpdBox::Log() const { return ReadFile(dir_ + "/vsftpd.log"); }

bool VsftpdBox::Exists(const std::string& relPath) const {
  return std::filesystem::exists(home_ + "/" + relPath);
}

}  // namespace ftpproxy
