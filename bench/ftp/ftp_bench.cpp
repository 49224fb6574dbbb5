// FTP goodput of uploadFileToFtp and downloadFileFromFtp next to the curl
// command-line tool, in one run against the same vsftpd on loopback, and the
// bytes a resumed upload sends after its data connection was cut half-way.
// Prints its rows as JSON lines (bench_row.h).
//
//   ftp_bench [megabytes] [rounds]     (default 64 MB, 5 rounds; needs root)
//   ftp_bench photos COUNT FILE URL    the curl tool uploading FILE COUNT times,
//                                      one session each, to URL/bench-curl/;
//                                      prints {"photos": N, "ms_per_photo": X}
//   ftp_bench link NAME KB ROUNDS HOST:PORT USER PASS
//                                      upload goodput of a KB-kilobyte photo over
//                                      the link named NAME (run where that link
//                                      is: inside a station-in-a-box world), with
//                                      the round trips of pings sent meanwhile
//
// Each round runs both clients in turn, so a change in the machine's load
// weighs on both; the median round of each is compared, as a ratio of goodputs
// (the station's over curl's; the goal is at least 0.95).
#include <fcntl.h>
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
#include "bench_row.h"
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

struct Rounds {
  std::vector<double> seconds;
  void Take(double s) { seconds.push_back(s); }
  double MedianMBps(int64_t bytes) const {
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return static_cast<double>(bytes) / 1e6 / median;
  }
  // "slowest-fastest" in MB/s, for the note: how far the rounds spread.
  std::string Spread(int64_t bytes) const {
    auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
    char b[64];
    std::snprintf(b, sizeof b, "%.0f-%.0f", static_cast<double>(bytes) / 1e6 / *hi,
                  static_cast<double>(bytes) / 1e6 / *lo);
    return b;
  }
};

int Photos(int count, const std::string& file, const std::string& url) {
  auto t = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!RunCurl({"curl", "-sS", "--ftp-create-dirs", "-T", file,
                  url + "/bench-curl/photo-" + std::to_string(i) + ".jpg"}))
      return 1;
  std::printf("{\"photos\": %d, \"ms_per_photo\": %.1f}\n", count, 1000 * Seconds(t) / count);
  return 0;
}

// Pings the host while it lives; Stop() gives the round trips seen, in ms.
class Pinger {
 public:
  Pinger(const std::string& host, const std::string& out) : out_(out) {
    std::vector<std::string> args{"ping", "-n", "-i", "0.5", host};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "ping", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  std::vector<double> Stop() {
    std::vector<double> rtts;
    if (pid_ < 0) return rtts;
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("time=");
      if (at != std::string::npos) rtts.push_back(std::atof(line.c_str() + at + 5));
    }
    return rtts;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The station's upload and curl's, in turn, over the link this program sits
// behind; pings beside each show how long anything else waits behind it.
int Link(const std::string& name, int64_t kilobytes, int rounds, const std::string& address,
         const std::string& user, const std::string& pass) {
  baseapp::LogConfig quiet;
  quiet.Target = 0;
  baseapp::InitLoggerWith(quiet, "");
  char tmpl[] = "/tmp/fieldrtu-linkbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  fs::create_directories(dir + "/var");
  const int64_t size = kilobytes * 1024;
  std::string data(static_cast<size_t>(size), '\0');
  std::mt19937 gen(17);
  for (auto& c : data) c = static_cast<char>(gen() & 0xff);
  reporter::ServerEndpoint server{address, user, pass};
  reporter::FtpParams params;
  params.dui = kDui;
  params.varDir = dir + "/var";
  const std::string host = address.substr(0, address.rfind(':'));
  const std::string url = "ftp://" + user + ":" + pass + "@" + address + "/bench-curl/";
  Rounds ours, curl;
  std::vector<double> ourPings, curlPings;
  int failed = 0;
  auto stamp = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  for (int r = 0; r < rounds; ++r) {
    std::string local = dir + "/link-" + stamp + "-" + std::to_string(r) + ".jpg";
    std::ofstream(local, std::ios::binary) << data;
    {
      Pinger ping(host, dir + "/ping.out");
      auto t = Clock::now();
      auto up = reporter::uploadFileToFtp(rt::Context(), local, server, 600s, params);
      if (up)
        ours.Take(Seconds(t));
      else
        ++failed;
      auto p = ping.Stop();
      ourPings.insert(ourPings.end(), p.begin(), p.end());
      std::fprintf(stderr, "station round %d: %.1f s%s\n", r, Seconds(t), up ? "" : " (failed)");
    }
    {
      Pinger ping(host, dir + "/ping.out");
      auto t = Clock::now();
      bool ok = RunCurl({"curl", "-sS", "--ftp-create-dirs", "-T", local,
                         url + "link-" + stamp + "-" + std::to_string(r) + ".jpg"});
      if (ok)
        curl.Take(Seconds(t));
      else
        ++failed;
      auto p = ping.Stop();
      curlPings.insert(curlPings.end(), p.begin(), p.end());
      std::fprintf(stderr, "curl round %d: %.1f s%s\n", r, Seconds(t), ok ? "" : " (failed)");
    }
    fs::remove(local);
  }
  fs::remove_all(dir);
  std::string figure =
      "FTP upload goodput on the " + name + " link (" + std::to_string(kilobytes) + " kB photo)";
  if (ours.seconds.empty() || curl.seconds.empty()) {
    bench::Broken(figure, std::to_string(failed) + " uploads failed");
    return 1;
  }
  auto kBps = [&](const Rounds& r) { return r.MedianMBps(size) * 1e6 / 1024; };
  char note[512];
  std::snprintf(note, sizeof note,
                "baseline: the curl command-line tool, same file and link, median of %d "
                "interleaved rounds; pings meanwhile: station p50 %.0f ms, max %.0f ms, curl p50 "
                "%.0f ms, max %.0f ms; %d uploads failed",
                rounds, Quantile(ourPings, 0.5), Quantile(ourPings, 1), Quantile(curlPings, 0.5),
                Quantile(curlPings, 1), failed);
  bench::Print({.figure = figure,
                .unit = "kB/s",
                .station = bench::Round(kBps(ours), 2),
                .baseline = bench::Round(kBps(curl), 2),
                .goal = "ratio>=0.95",
                .note = note});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "photos")
    return Photos(std::atoi(argv[2]), argv[3], argv[4]);
  if (argc == 8 && std::string(argv[1]) == "link")
    return Link(argv[2], std::atoll(argv[3]), std::atoi(argv[4]), argv[5], argv[6], argv[7]);
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int64_t size = megabytes * 1024 * 1024;
  // Progress lines would only measure the terminal.
  baseapp::LogConfig quiet;
  quiet.Target = 0;
  baseapp::InitLoggerWith(quiet, "");

  ftpproxy::VsftpdBox box;
  if (!box.Running()) {
    bench::Broken("FTP", box.Error());
    return 1;
  }
  char tmpl[] = "/tmp/fieldrtu-ftpbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  fs::create_directories(dir + "/var");
  const std::string local = dir + "/photo.bin";
  {
    std::mt19937_64 gen(7);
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
  const std::string remotePath = box.Home() + "/" + remote;

  Rounds ourUp, curlUp, ourDown, curlDown;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(remotePath);
    auto t = Clock::now();
    if (!reporter::uploadFileToFtp(rt::Context(), local, server, 600s, params)) return 1;
    ourUp.Take(Seconds(t));

    fs::remove(remotePath);
    t = Clock::now();
    if (!RunCurl({"curl", "-sS", "--ftp-create-dirs", "-T", local, url + remote})) return 1;
    curlUp.Take(Seconds(t));

    fs::remove(params.varDir + "/photo.bin");
    t = Clock::now();
    if (!reporter::downloadFileFromFtp(rt::Context(), server, remote, 600s, params)) return 1;
    ourDown.Take(Seconds(t));

    t = Clock::now();
    if (!RunCurl({"curl", "-sS", "-o", dir + "/curl.bin", url + remote})) return 1;
    curlDown.Take(Seconds(t));
  }

  // A cut at half of the file, then the upload's own resume.
  fs::remove(remotePath);
  ftpproxy::FtpProxy proxy("127.0.0.1", 0, "127.0.0.1", box.Port());
  std::string err;
  if (!proxy.Start(&err)) return 1;
  proxy.Apply("cut " + std::to_string(size / 2));
  reporter::ServerEndpoint viaProxy = server;
  viaProxy.Address = "127.0.0.1:" + std::to_string(proxy.Port());
  params.timings.retryPause = 1000ms;
  auto resumed = reporter::uploadFileToFtp(rt::Context(), local, viaProxy, 600s, params);
  auto conns = proxy.DataConnections();
  std::string restart = "none";
  for (const auto& c : proxy.Commands())
    if (c.rfind("REST ", 0) == 0) restart = c.substr(5);
  proxy.Stop();
  bool same = resumed && fs::file_size(remotePath) == static_cast<uintmax_t>(size);

  const std::string mb = std::to_string(megabytes) + " MB file";
  const std::string note = "baseline: the curl command-line tool, same vsftpd, median of " +
                           std::to_string(rounds) + " interleaved rounds";
  auto spread = [&](const Rounds& ours, const Rounds& curl) {
    return note + " (station " + ours.Spread(size) + ", curl " + curl.Spread(size) + " MB/s)";
  };
  bench::Print({.figure = "FTP upload goodput (" + mb + ")",
                .unit = "MB/s",
                .station = bench::Round(ourUp.MedianMBps(size), 1),
                .baseline = bench::Round(curlUp.MedianMBps(size), 1),
                .goal = "ratio>=0.95",
                .note = spread(ourUp, curlUp)});
  bench::Print({.figure = "FTP download goodput (" + mb + ")",
                .unit = "MB/s",
                .station = bench::Round(ourDown.MedianMBps(size), 1),
                .baseline = bench::Round(curlDown.MedianMBps(size), 1),
                .goal = "ratio>=0.95",
                .note = spread(ourDown, curlDown)});
  // The bytes of the data connections after the cut, against what the server
  // was missing by its restart offset.
  int64_t after = 0;
  for (size_t i = 1; i < conns.size(); ++i) after += conns[i].toServer;
  if (!same || conns.size() < 2 || restart == "none") {
    bench::Broken("FTP resume after a cut at 50 %",
                  same ? "the upload did not resume" : "the server's file is not complete");
  } else {
    bench::Print({.figure = "FTP resume after a cut at 50 %",
                  .unit = "bytes sent",
                  .station = static_cast<double>(after),
                  .baseline = static_cast<double>(size - std::atoll(restart.c_str())),
                  .goal = "ratio<=1",
                  .note = "baseline: the bytes the server was missing"});
  }
  fs::remove_all(dir);
  return same ? 0 : 1;
}
