#include "baseapp/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "baseapp/log.h"
#include "baseapp/path.h"
#include "runtime/file.h"
#include "runtime/sys_error.h"
#include "runtime/task_group.h"

namespace baseapp {
namespace {

const rt::Chan<rt::Unit>& ExitChannel() {
  static const rt::Chan<rt::Unit> ch(0);
  return ch;
}

// Cancelled by the signal watcher alone: whether a stop signal was handled.
const rt::Context& SignalStop() {
  static const rt::Context ctx = rt::Context::WithCancel(rt::Context());
  return ctx;
}

// The process's stop: the signal's, and RequestStop's as well.
const rt::Context& Stopping() {
  static const rt::Context ctx = rt::Context::WithCancel(SignalStop());
  return ctx;
}

// Written before the watcher starts, then owned by it.
rt::UniqueFd g_lockFd;
std::string g_lockPath;
// The main thread's only: whether the watcher was started.
bool g_watching = false;

// Never destroyed: an exit that skips SafeExit must not wait for a watcher
// blocked in sigwait.
rt::TaskGroup& Watcher() {
  static auto* group = new rt::TaskGroup;
  return *group;
}

// Blocking and waiting share this set: a signal that is waited for but not blocked could still
// take its default action and end the process.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

void WatchSignals() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log::Info("Received signal: %v", rt::Signal{sig});
  SignalStop().Cancel();
  ::flock(g_lockFd.Get(), LOCK_UN);
  g_lockFd.Reset();
  ::unlink(g_lockPath.c_str());
  ExitChannel().Close();
  // Later stop signals stay blocked and pending: absorbed and ignored.
}

rt::Status WritePid(const std::string& path) {
  auto fd = rt::OpenFile(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (!fd) return rt::Fail(fd.error());
  return rt::WriteAll(fd->Get(), std::to_string(::getpid()), path);
}

}  // namespace

// New threads inherit the mask, so this has to run before other threads are started.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ModuleInit() {
  BlockStopSignals();
  InitPath();
  InitLogger();
}

void SingleInstanceRun() {
  g_lockPath = StatusDir + "/" + ExeName + ".lock";
  auto lock = rt::OpenFile(g_lockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0750);
  if (!lock) log::Fatal("Failed to open the \"%s\" lock file: %v", g_lockPath, lock.error());
  g_lockFd = std::move(*lock);
  if (::flock(g_lockFd.Get(), LOCK_EX | LOCK_NB) != 0) {
    log::Warn("Another instance is already running!");
    ::flock(g_lockFd.Get(), LOCK_UN);
    g_lockFd.Reset();
    log::Info("Exited");
    ExitLogger();
    std::exit(0);
  }
  if (auto s = WritePid(g_lockPath); !s) {
    log::Warn("Can't to write PID to the \"%s\" file: %v!", g_lockPath, s.error());
  }
  BlockStopSignals();
  if (!Watcher().Go(WatchSignals)) {
    log::Fatal("Failed to start the signal watcher!");
  }
  g_watching = true;
}

rt::Context StopContext() { return Stopping(); }

void RequestStop() { Stopping().Cancel(); }

bool IsExit1() { return SignalStop().Done(); }

rt::Chan<rt::Unit> IsExit2() { return ExitChannel(); }

void SafeExit() {
  if (!g_watching) return;
  ::kill(::getpid(), SIGUSR1);
  ExitChannel().Recv();
  Watcher().Wait();
  g_watching = false;
}

}  // namespace baseapp
