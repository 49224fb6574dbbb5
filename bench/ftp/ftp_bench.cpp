// FTP goodput of uploadFileToFtp and downloadFileFromFtp next to the curl
// command-line tool, in one run against the same vsftpd on loopback, and the
// bytes a resumed upload sends after its data connection was cut half-way.
//
//   ftp_bench [megabytes] [rounds]     (default 64 MB, 3 rounds; needs root)
//
// Each round runs both clients in turn; the best round of each is compared, as
// a ratio of goodputs (the station's over curl's; the goal is at least 0.95).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "baseapp/log.h"
#include "ftp_proxy.h"
#include "reporter/ftpclient.h"
#include "vsftpd_box.h"

// One generated file in a scratch directory under /tmp goes to the server and back through both
// clients, and a Best per client and direction keeps the shortest time. The timed rounds come
// before the resume phase, because that phase changes the shared params and sends the upload
// through an FtpProxy that breaks it. The commands and data connections the proxy recorded then
// give the resume figures. Once everything has run, the exit code depends only on the resumed file
// having reached its full size.
extern char** environ;

// The MCU link's driver asks network supervision; it is not part of this program.
extern "C" int RTU_IsInetAvailable(void) { return 1; }
extern "C" int RTU_IsSyncedNtpTime(void) { return 1; }

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDui = "20250307000042";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// argv only points into the strings of args, and the null entry ends the list as posix_spawnp
// requires. A curl that cannot be started, exits non-zero or dies from a signal gives false. The
// caller's time covers starting and reaping the process as well as the transfer.
bool RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Best {
  // Longer than a real transfer takes, so the first Take replaces it.
  double seconds = 1e9;
  void Take(double s) { seconds = std::min(seconds, s); }
  // Decimal megabytes, while the size argument counts units of 1024 * 1024: 64 of those are
  // 67108864 bytes, which in 2 s make 33.6 MB/s.
  double MBps(int64_t bytes) const { return static_cast<double>(bytes) / 1e6 / seconds; }
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int64_t size = megabytes * 1024 * 1024;
  // Progress lines would only measure the terminal.
  baseapp::LogConfig quiet;
  quiet.Target = 0;
  baseapp::InitLoggerWith(quiet, "");

  ftpproxy::VsftpdBox box;
  // Without a running server the reason is printed and the exit code is 0, so a caller sees a skip
  // and not a failure.
  if (!box.Running()) {
    std::printf("ftp_bench: skipped: %s\n", box.Error().c_str());
    return 0;
  }
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/fieldrtu-ftpbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  fs::create_directories(dir + "/var");
  const std::string local = dir + "/photo.bin";
  {
    // The fixed seed gives the same file content on each run.
    std::mt19937_64 gen(7);
    // 131072 words of 8 bytes are 1 MiB, so a 64 MB file is written in 64 full blocks.
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(local, std::ios::binary);
    for (int64_t done = 0; done < size;) {
      for (auto& w : block) w = gen();
      auto n = std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 8));
      out.write(reinterpret_cast<const char*>(block.data()), n);
      done += n;
    }
  }

  reporter::ServerEndpoint server{box.Address(), ftpproxy::VsftpdBox::kUser,
                                  ftpproxy::VsftpdBox::kPassword};
  reporter::FtpParams params;
  params.dui = kDui;
  params.varDir = dir + "/var";
  const std::string url = std::string("ftp://") + ftpproxy::VsftpdBox::kUser + ":" +
                          ftpproxy::VsftpdBox::kPassword + "@" + box.Address() + "/";
  const std::string remote = std::string(kDui) + "/photo.bin";
  // The uploaded file as seen through the local file system, which lets the rounds delete it and
  // the last check measure it without FTP.
  const std::string remotePath = box.Home() + "/" + remote;

  Best ourUp, curlUp, ourDown, curlDown;
  for (int r = 0; r < rounds; ++r) {
    // Both uploads must start with nothing on the server, or a leftover copy could be resumed and
    // shorten the measured transfer.
    fs::remove(remotePath);
    auto t = Clock::now();
    if (!reporter::uploadFileToFtp(rt::Context(), local, server, 600s, params)) return 1;
    ourUp.Take(Seconds(t));

    fs::remove(remotePath);
    t = Clock::now();
    if (!RunCurl({"curl", "-sS", "--ftp-create-dirs", "-T", local, url + remote})) return 1;
    curlUp.Take(Seconds(t));

    // The previous round's copy must go, so that the download fetches the whole file again. Its
    // source is the file curl has just uploaded.
    fs::remove(params.varDir + "/photo.bin");
    t = Clock::now();
    if (!reporter::downloadFileFromFtp(rt::Context(), server, remote, 600s, params)) return 1;
    ourDown.Take(Seconds(t));

    t = Clock::now();
    // Without a resume option curl rewrites its output file from the start, so curl.bin needs no
    // removal between rounds.
    if (!RunCurl({"curl", "-sS", "-o", dir + "/curl.bin", url + remote})) return 1;
    curlDown.Take(Seconds(t));
  }

  // A cut at half of the file, then the upload's own resume.
  fs::remove(remotePath);
  // Port 0 leaves the choice of a free port to the system, so the address for the client can be
  // built only after Start.
  ftpproxy::FtpProxy proxy("127.0.0.1", 0, "127.0.0.1", box.Port());
  std::string err;
  if (!proxy.Start(&err)) return 1;
  proxy.Apply("cut " + std::to_string(size / 2));
  reporter::ServerEndpoint viaProxy = server;
  viaProxy.Address = "127.0.0.1:" + std::to_string(proxy.Port());
  params.timings.retryPause = 1000ms;
  auto resumed = reporter::uploadFileToFtp(rt::Context(), local, viaProxy, 600s, params);
  auto conns = proxy.DataConnections();
  // Each REST command overwrites the one before, so the last offset is reported; "none" stays if
  // no restart was asked for.
  std::string restart = "none";
  for (const auto& c : proxy.Commands())
    if (c.rfind("REST ", 0) == 0) restart = c.substr(5);
  proxy.Stop();
  // file_size throws when the file is missing, so it is evaluated only after a successful upload.
  // The check compares sizes, not contents.
  bool same = resumed && fs::file_size(remotePath) == static_cast<uintmax_t>(size);

  std::printf("FTP goodput, %lld MB file, best of %d rounds, vsftpd on loopback\n",
              static_cast<long long>(megabytes), rounds);
  std::printf("%-10s %14s %14s %8s\n", "", "station MB/s", "curl MB/s", "ratio");
  std::printf("%-10s %14.1f %14.1f %8.3f\n", "upload", ourUp.MBps(size), curlUp.MBps(size),
              ourUp.MBps(size) / curlUp.MBps(size));
  std::printf("%-10s %14.1f %14.1f %8.3f\n", "download", ourDown.MBps(size), curlDown.MBps(size),
              ourDown.MBps(size) / curlDown.MBps(size));
  std::printf("goal: ratio >= 0.95\n\n");
  std::printf("upload cut at %lld bytes (50%%), then resumed: %s\n",
              static_cast<long long>(size / 2), same ? "server file complete" : "FAILED");
  for (size_t i = 0; i < conns.size(); ++i) {
    // The temporary string with the fault text lives until printf returns, so its c_str() stays
    // valid for the call.
    std::printf("  data connection %zu: %lld bytes sent%s\n", i + 1,
                static_cast<long long>(conns[i].toServer),
                conns[i].fault.empty() ? "" : (" (" + conns[i].fault + ")").c_str());
  }
  // The first connection is the one that was cut, so the bytes of all later ones are the price of
  // resuming. For 64 MB a perfect resume sends 33554432 bytes, or 50.0%; more means that the
  // server had kept less than the proxy let through.
  if (conns.size() >= 2) {
    int64_t after = 0;
    for (size_t i = 1; i < conns.size(); ++i) after += conns[i].toServer;
    std::printf("restart offset (what the server had kept): %s\n", restart.c_str());
    std::printf(
        "resumed upload sent %lld bytes = %.1f%% of the file (goal: the missing half, %lld)\n",
        static_cast<long long>(after),
        100.0 * static_cast<double>(after) / static_cast<double>(size),
        static_cast<long long>(size - size / 2));
  }
  fs::remove_all(dir);
  return same ? 0 : 1;
}
