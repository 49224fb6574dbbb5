#include "runtime/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "runtime/format.h"
#include "runtime/sys_error.h"
#include "runtime/unique_fd.h"

extern char** environ;

namespace rt {

namespace {

using namespace std::chrono_literals;

// After the program exits, output still buffered or written by a descendant that
// holds the pipes is collected for this long, then abandoned.
constexpr auto kDrainGrace = 50ms;
// How often a running program's context is checked for cancellation.
constexpr auto kCancelPoll = 20ms;
// Exit polling interval when the kernel has no pidfd_open.
constexpr auto kWaitPoll = 10ms;
// Used only when the environment has no PATH at all (as execvp does).
constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Empty when `file` may be run; otherwise why not.
std::optional<std::string> CheckExecutable(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return "stat " + file + ": " + ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (!S_ISREG(st.st_mode)) return ErrnoText(EACCES);
  if (faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return ErrnoText(errno);
  return std::nullopt;
}

// A close-on-exec descriptor numbered above the standard three, so that the
// child's dup2 onto 0-2 can never clobber one of the pipes when the parent runs
// with a standard descriptor closed.
Result<UniqueFd> AboveStd(int fd) {
  UniqueFd given(fd);
  if (fd > STDERR_FILENO) return given;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Fail("dup: " + ErrnoText(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  // Both ends are moved before either is closed, so no low number is reused.
  auto r = AboveStd(p[0]);
  auto w = AboveStd(p[1]);
  if (!r) return Fail(r.error());
  if (!w) return Fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The descriptor is close-on-exec by definition.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int MillisUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

std::optional<Error> WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(Format("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string msg = Format("signal: %v", Signal{WTERMSIG(status)});
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return Error(std::move(msg));
  }
  return Error(Format("wait status %d", status));
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (auto why = CheckExecutable(file)) return Fail(Format("exec: %q: %s", file, *why));
    return file;
  }
  const char* env = getenv("PATH");
  std::string_view path = env ? std::string_view(env) : kDefaultPath;
  // A PATH that is set but empty names no directory, not the current one.
  if (!file.empty() && !path.empty()) {
    while (true) {
      size_t colon = path.find(':');
      std::string dir(path.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + file;
      if (!CheckExecutable(candidate)) {
        // A program that turns up only through a relative PATH entry is not run.
        if (candidate[0] != '/') {
          return Fail(
              Format("exec: %q: cannot run executable found relative to current directory", file));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Fail(Format("exec: %q: executable file not found in $PATH", file));
}

ExecResult Exec(const std::vector<std::string>& argv, const ExecOptions& opts) {
  ExecResult res;
  if (argv.empty()) {
    res.err = Error("exec: no command");
    return res;
  }
  if (auto e = opts.ctx.Err()) {
    res.err = *e;
    return res;
  }
  auto path = LookPath(argv[0]);
  if (!path) {
    res.err = path.error();
    return res;
  }

  auto outPipe = MakePipe();
  if (!outPipe) {
    res.err = outPipe.error();
    return res;
  }
  Result<Pipe> errPipe = Pipe{};
  if (!opts.mergeOutput) {
    errPipe = MakePipe();
    if (!errPipe) {
      res.err = errPipe.error();
      return res;
    }
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outPipe->write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions,
                                   opts.mergeOutput ? outPipe->write.Get() : errPipe->write.Get(),
                                   STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors some library opened without close-on-exec stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
  // The application blocks its stop signals in every thread and ignores some
  // (SIGPIPE); the program must start with neither.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, cargv.data(), environ);
  outPipe->write.Reset();
  errPipe->write.Reset();
  if (rc != 0) {
    res.err = Error(Format("fork/exec %s: %s", *path, ErrnoText(rc)));
    return res;
  }

  // Whatever happens below (even an exception), the child is not left unreaped.
  struct Reaper {
    pid_t pid;
    bool done = false;
    ~Reaper() {
      if (done) return;
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{pid};

  const auto start = Clock::now();
  std::optional<Clock::time_point> killAt;
  if (opts.timeout) killAt = start + *opts.timeout;
  UniqueFd pidFd(OpenPidFd(pid));

  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  };
  Stream streams[2] = {{&outPipe->read, &res.out}, {&errPipe->read, &res.errOut}};

  bool exited = false, killed = false;
  // Set once a cancelled program was sent SIGTERM: when it gets SIGKILL.
  std::optional<Clock::time_point> termAt;
  int status = 0;
  std::optional<Error> waitErr;
  Clock::time_point drainUntil{};
  char buf[16384];

  auto reap = [&](int flags) {
    pid_t r;
    do {
      r = waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = reaper.done = true;
    } else if (r < 0) {
      // Only when someone else reaped it (SIGCHLD ignored): the status is lost.
      waitErr = Error("wait: " + ErrnoText(errno));
      exited = reaper.done = true;
    }
    if (exited) drainUntil = Clock::now() + kDrainGrace;
  };

  while (true) {
    if (!exited && !pidFd) reap(WNOHANG);
    auto now = Clock::now();
    if (!exited && !killed) {
      bool kill9 = (killAt && now >= *killAt) || (termAt && now >= *termAt);
      if (!kill9 && !termAt && opts.ctx.Done()) {
        if (opts.cancelGrace) {
          kill(pid, SIGTERM);
          termAt = now + *opts.cancelGrace;
        } else {
          kill9 = true;
        }
      }
      if (kill9) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    bool anyOpen = std::any_of(std::begin(streams), std::end(streams),
                               [](const Stream& s) { return bool(*s.fd); });
    if (exited && (!anyOpen || now >= drainUntil)) break;

    pollfd pfds[3];
    Stream* which[3] = {};
    nfds_t n = 0;
    for (auto& s : streams) {
      if (!*s.fd) continue;
      which[n] = &s;
      pfds[n++] = {s.fd->Get(), POLLIN, 0};
    }
    const nfds_t pidIndex = n;
    if (!exited && pidFd) pfds[n++] = {pidFd.Get(), POLLIN, 0};

    int waitMs;
    if (exited) {
      waitMs = MillisUntil(drainUntil, now);
    } else {
      waitMs = MillisUntil(now + (pidFd ? kCancelPoll : kWaitPoll), now);
      if (killAt && !killed) waitMs = std::min(waitMs, MillisUntil(*killAt, now));
      if (termAt && !killed) waitMs = std::min(waitMs, MillisUntil(*termAt, now));
    }
    int ready = poll(pfds, n, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot happen with valid descriptors; do not spin.
      waitErr = Error("poll: " + ErrnoText(errno));
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      reap(0);
      break;
    }
    for (nfds_t i = 0; i < pidIndex; ++i) {
      if (pfds[i].revents == 0) continue;
      ssize_t got = read(pfds[i].fd, buf, sizeof buf);
      if (got > 0) {
        which[i]->sink->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        which[i]->fd->Reset();
      }
    }
    if (pidIndex < n && pfds[pidIndex].revents != 0) reap(0);
  }

  if (waitErr) {
    res.err = waitErr;
  } else {
    res.err = WaitStatusError(status);
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  }
  return res;
}

}  // namespace rt
