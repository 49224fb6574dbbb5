/*
 * Writes a broker's password file and configuration into a scratch directory, then runs the broker
 * as a child process. The constructor prepares the files and ends in Launch; Restart is Stop
 * followed by Launch on the same files, ports and log. These steps share pid_, which is above zero
 * while there is a child to kill and reap.
 */
#include "support/mosquitto.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/files.h"

extern char** environ;

namespace testsupport {

namespace {

// Blocks until the program exits and returns its exit code, or -1 when it could not be spawned or
// a signal ended it.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Mosquitto::Mosquitto(std::optional<MosquittoTls> tls) : tmp_("fieldrtu-mosq"), dir_(tmp_.Path()) {
  // mosquitto started as root drops to its own user, which must read the files.
  chmod(dir_.c_str(), 0755);
  port_ = FreeTcpPort();
  std::string passwd = dir_ + "/passwd";
  Run({"mosquitto_passwd", "-c", "-b", passwd, kUser, kPassword});
  chmod(passwd.c_str(), 0644);
  std::ofstream(dir_ + "/mosquitto.conf")
      << "listener " << port_ << " 127.0.0.1\n"
      << "allow_anonymous false\n"
      << "password_file " << passwd << "\n"
      << "persistence false\n"
      << "log_dest stdout\n"
      << "log_type all\n";
  // Appending keeps the plain listener above; the TLS options apply to the listener named just
  // before them.
  if (tls) {
    tlsPort_ = FreeTcpPort();
    std::ofstream(dir_ + "/mosquitto.conf", std::ios::app)
        << "listener " << tlsPort_ << " 127.0.0.1\n"
        << "cafile " << tls->caFile << "\n"
        << "certfile " << tls->certFile << "\n"
        << "keyfile " << tls->keyFile << "\n"
        << "require_certificate " << (tls->requireCertificate ? "true" : "false") << "\n";
  }
  Launch();
}

Mosquitto::~Mosquitto() { Stop(); }

// False means the spawn failed or a port stayed closed for five seconds. In the second case pid_
// stays set, so Stop still reaps the child.
bool Mosquitto::Launch() {
  std::string conf = dir_ + "/mosquitto.conf";
  const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string logPath = dir_ + "/mosquitto.log";
  // Appending keeps the output from before a Restart in Log().
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid_, "mosquitto", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  return Eventually([&] { return Accepts(port_) && (tlsPort_ == 0 || Accepts(tlsPort_)); },
                    std::chrono::seconds(5), std::chrono::milliseconds(25));
}

void Mosquitto::Stop() {
  // Without this guard a second Stop would call kill with -1, which signals every process the user
  // may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Mosquitto::Log() const {
  return ReadFile(dir_ + "/mosquitto.log");
}

bool Mosquitto::Restart() {
  Stop();
  return Launch();
}

}  // namespace testsupport
