#include "runtime/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/files.h"
#include "support/threads.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

std::string ErrText(const ExecResult& r) { return r.err ? r.err->Message() : ""; }

int OpenFdCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Exec, StatusAndOutput) {
  struct Case {
    const char* name;
    Argv argv;
    std::string err;
    int code;
    std::string out, errOut;
  };
  const Case cases[] = {
      {"true", {"true"}, "", 0, "", ""},
      {"false", {"false"}, "exit status 1", 1, "", ""},
      {"both streams and a status",
       {"sh", "-c", "echo out; echo err >&2; exit 3"},
       "exit status 3",
       3,
       "out\n",
       "err\n"},
      {"arguments are passed verbatim, without a shell",
       {"printf", "%s|", "a b", "$HOME", "'q'", "*", ""},
       "",
       0,
       "a b|$HOME|'q'|*||",
       ""},
      {"killed by its own signal", {"sh", "-c", "kill -TERM $$"}, "signal: terminated", -1, "", ""},
      {"no command", {}, "exec: no command", -1, "", ""},
      {"not found",
       {"no-such-command-fieldrtu"},
       "exec: \"no-such-command-fieldrtu\": executable file not found in $PATH",
       -1,
       "",
       ""},
      {"missing path",
       {"/nonexistent/tool"},
       "exec: \"/nonexistent/tool\": stat /nonexistent/tool: no such file or directory",
       -1,
       "",
       ""},
      {"a directory", {"/tmp"}, "exec: \"/tmp\": is a directory", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exec(c.argv);
    EXPECT_EQ(ErrText(r), c.err);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.errOut, c.errOut);
  }
}

TEST(Exec, MergedOutputKeepsOrder) {
  ExecOptions o;
  o.mergeOutput = true;
  auto r = Exec({"sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2"}, o);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "1\n2\n3\n4\n");
  EXPECT_EQ(r.errOut, "");
}

TEST(Exec, LargeOutputOnBothStreams) {
  // More than a pipe holds on each stream: reading one must not starve the other.
  auto r = Exec({"sh", "-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"});
  EXPECT_FALSE(r.err) << ErrText(r);
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.errOut.size(), 700000u);
}

TEST(Exec, TimeoutKills) {
  ExecOptions o;
  o.timeout = 200ms;
  auto start = Clock::now();
  auto r = Exec({"sleep", "30"}, o);
  EXPECT_EQ(ErrText(r), "signal: killed");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Exec, CancellationKills) {
  ExecOptions o;
  o.ctx = Context::WithCancel(Context());
  // Cancelled once the call has started its child.
  const std::string children =
      "/proc/self/task/" + std::to_string(testsupport::ThisThreadId()) + "/children";
  std::thread canceller([&] {
    EXPECT_TRUE(testsupport::Eventually([&] { return !testsupport::ReadFile(children).empty(); }));
    o.ctx.Cancel();
  });
  auto start = Clock::now();
  auto r = Exec({"sleep", "30"}, o);
  canceller.join();
  EXPECT_EQ(ErrText(r), "signal: killed");
  EXPECT_LT(Clock::now() - start, 10s);

  // Already done: nothing is started.
  auto r2 = Exec({"sh", "-c", "echo ran"}, o);
  EXPECT_EQ(ErrText(r2), "context canceled");
  EXPECT_EQ(r2.out, "");

  ExecOptions d;
  d.ctx = Context::WithTimeout(Context(), 200ms);
  EXPECT_EQ(ErrText(Exec({"sleep", "30"}, d)), "signal: killed");
}

// With a grace, a cancelled program is asked to end with SIGTERM first; one
// that ignores it is killed once the grace has passed.
TEST(Exec, CancellationWithGraceTerminatesFirst) {
  const std::string dir = testing::TempDir() + "exec_grace_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string script;
    const char* err;
  } cases[] = {
      {"ends on TERM", "touch " + dir + "/a; exec sleep 30", "signal: terminated"},
      {"ignores TERM", "trap '' TERM; touch " + dir + "/b; while :; do sleep 0.05; done",
       "signal: killed"},
  };
  const char* marks[] = {"/a", "/b"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ExecOptions o;
    o.ctx = Context::WithCancel(Context());
    o.cancelGrace = 300ms;
    std::thread canceller([&] {
      testsupport::Eventually([&] { return std::filesystem::exists(dir + marks[i]); });
      o.ctx.Cancel();
    });
    auto start = Clock::now();
    auto r = Exec({"sh", "-c", cases[i].script}, o);
    canceller.join();
    EXPECT_EQ(ErrText(r), cases[i].err);
    EXPECT_LT(Clock::now() - start, 10s);
  }
  std::filesystem::remove_all(dir);
}

TEST(Exec, DaemonisedGrandchildDoesNotHoldUsUp) {
  // The grandchild keeps both output pipes open for 30 s, as `udhcpc -b` does.
  auto start = Clock::now();
  auto r = Exec({"sh", "-c", "sleep 30 & echo $!"});
  auto took = Clock::now() - start;
  EXPECT_FALSE(r.err) << ErrText(r);
  EXPECT_LT(took, 10s);
  int pid = std::atoi(r.out.c_str());
  ASSERT_GT(pid, 1) << r.out;
  kill(pid, SIGKILL);
}

TEST(Exec, ChildStartsClean) {
  // A descriptor opened without close-on-exec, and the stop signals blocked and
  // ignored here as the application does: the child must see none of that.
  // What a child sees before any of it is the baseline (under user-mode
  // emulation the emulator's own ignored signals reach native children).
  auto before = Exec({"grep", "-E", "^SigIgn", "/proc/self/status"});
  unsigned long long baseline = ~0ull;
  ASSERT_EQ(sscanf(before.out.c_str(), "SigIgn: %llx", &baseline), 1) << before.out;
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, oldInt{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &oldInt);

  auto fds = Exec({"sh", "-c", "cd /proc/self/fd && echo *"});
  // grep is the child itself here, so it shows exactly what it inherited.
  auto sigs = Exec({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  auto in = Exec({"sh", "-c", "cat; echo end"});

  sigaction(SIGINT, &oldInt, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaky);

  // The shell's own glob is read through one more descriptor it opens itself.
  EXPECT_TRUE(fds.out == "0 1 2\n" || fds.out == "0 1 2 3\n") << fds.out;
  // glibc's own two real-time signals (32, 33) stay ignored in a spawned child:
  // nothing but glibc may use them, so only the others count.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(sscanf(sigs.out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << sigs.out;
  EXPECT_EQ(blocked, 0u) << sigs.out;
  EXPECT_EQ(ignored & ~0x180000000ull & ~baseline, 0u) << sigs.out;
  EXPECT_EQ(in.out, "end\n") << "stdin is /dev/null";
}

TEST(Exec, ConcurrentCallsNoLeaks) {
  // Warm up anything that opens a descriptor once per process.
  Exec({"true"});
  const int before = OpenFdCount();
  std::vector<std::thread> ts;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        ExecOptions o;
        o.mergeOutput = (i % 2) == 0;
        auto r = Exec({"printf", "%s", want}, o);
        if (r.err || r.out != want) ++mismatches;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(mismatches, 0);

  ExecOptions o;
  o.timeout = 50ms;
  Exec({"sleep", "30"}, o);
  Exec({"no-such-command-fieldrtu"});
  Exec({"sh", "-c", "sleep 1 & echo x"});
  EXPECT_EQ(OpenFdCount(), before);
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "an unreaped child is left";
  EXPECT_EQ(errno, ECHILD);
}

TEST(LookPath, SearchesExecutableRegularFiles) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(sh->ends_with("/sh"));

  // Earlier PATH entries hold a directory and a non-executable file of the name.
  auto root = std::filesystem::temp_directory_path() / ("lookpath-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "a" / "tool");
  std::filesystem::create_directories(root / "b");
  std::filesystem::create_directories(root / "c");
  std::ofstream(root / "b" / "tool") << "#!/bin/sh\n";
  std::ofstream(root / "c" / "tool") << "#!/bin/sh\necho hi\n";
  chmod((root / "c" / "tool").c_str(), 0755);
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (root.string() + "/a:" + root.string() + "/b:" + root.string() + "/c").c_str(), 1);
  auto tool = LookPath("tool");
  auto run = Exec({"tool"});
  setenv("PATH", "relative-dir", 1);
  std::filesystem::create_directories("relative-dir");
  std::filesystem::copy_file(root / "c" / "tool", "relative-dir/tool");
  auto rel = LookPath("tool");
  // An empty PATH finds nothing, not even a program in the current directory.
  std::filesystem::copy_file(root / "c" / "tool", "tool");
  setenv("PATH", "", 1);
  auto none = LookPath("tool");
  std::filesystem::remove("tool");
  std::filesystem::remove_all("relative-dir");
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(root);

  ASSERT_TRUE(tool) << tool.error().Message();
  EXPECT_EQ(*tool, (root / "c" / "tool").string());
  EXPECT_EQ(run.out, "hi\n");
  ASSERT_FALSE(none) << *none;
  EXPECT_EQ(none.error().Message(), "exec: \"tool\": executable file not found in $PATH");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

}  // namespace
}  // namespace rt
