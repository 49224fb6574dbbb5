#include "baseapp/control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "baseapp/log.h"
#include "baseapp/status.h"
#include "baseapp/ver.h"
#include "runtime/json.h"
#include "runtime/unique_fd.h"
#include "support/eventually.h"
#include "support/threads.h"
#include "test_util.h"

namespace baseapp::control {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testsupport::Eventually;
using testsupport::ThreadCount;

rt::UniqueFd Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  rt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  return fd;
}

void Send(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads up to the next line end; empty when none comes within `limit` or the
// connection ends first.
std::string ReadLine(int fd, std::string& buf, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buf.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return {};
    buf.append(b, static_cast<size_t>(n));
  }
  size_t nl = buf.find('\n');
  std::string line = buf.substr(0, nl);
  buf.erase(0, nl + 1);
  return line;
}

nlohmann::json Ask(const std::string& path, const std::string& request) {
  rt::UniqueFd fd = Connect(path);
  if (!fd) return nullptr;
  Send(fd.Get(), request + "\n");
  std::string buf;
  auto j = rt::json::Parse(ReadLine(fd.Get(), buf));
  return j ? *j : nlohmann::json();
}

struct ControlServer : ::testing::Test {
  TempDir dir;
  std::string path = dir.path + "/fieldrtu.sock";
  Server server{ServerOptions{path, 300ms, 20ms}};
};

TEST_F(ControlServer, SocketIsOwnerOnlyAndGoneAfterStop) {
  ASSERT_TRUE(server.Start());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server.Stop();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  server.Stop();  // twice is fine
}

TEST_F(ControlServer, ReplacesASocketLeftByADeadStation) {
  // A station killed outright leaves its socket file behind.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  {
    rt::UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(dead.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(Ask(path, R"({"cmd":"status"})").value("ok", false), true);
}

TEST_F(ControlServer, AnswersStatusFromTheRegistryWithVersionAndSources) {
  status::Clear();
  status::Set("modem.imei", "866714041234565");
  status::Add("server.reconnects");
  status::Add("server.reconnects");
  server.AddStatus([](nlohmann::json& st) { st["photos"]["waiting"] = 3; });
  ASSERT_TRUE(server.Start());
  auto a = Ask(path, R"({"cmd":"status"})");
  EXPECT_EQ(a["version"], std::string(Version));
  EXPECT_EQ(a["buildTime"], std::string(BuildTime));
  EXPECT_EQ(a["status"]["modem"]["imei"], "866714041234565");
  EXPECT_EQ(a["status"]["server"]["reconnects"], 2);
  EXPECT_EQ(a["status"]["photos"]["waiting"], 3);
}

// A client that sends garbage gets one error answer per line; one that sends
// nothing is let go after the idle limit; neither keeps others from an answer.
TEST_F(ControlServer, SilentAndGarbageClientsDoNotDisturbOthers) {
  ASSERT_TRUE(server.Start());
  rt::UniqueFd silent = Connect(path);
  ASSERT_TRUE(silent);
  rt::UniqueFd garbage = Connect(path);
  ASSERT_TRUE(garbage);
  Send(garbage.Get(), "\x01\xff{not json\n[1,2]\n{\"cmd\":42}\n{\"cmd\":\"nosuch\"}\n");
  std::string buf;
  for (const char* want :
       {"not a JSON object", "not a JSON object", "no \"cmd\"", "unknown command: nosuch"}) {
    auto j = rt::json::Parse(ReadLine(garbage.Get(), buf));
    ASSERT_TRUE(j) << want;
    EXPECT_EQ((*j)["ok"], false);
    EXPECT_EQ((*j)["error"], want);
  }
  EXPECT_EQ(Ask(path, R"({"cmd":"status"})").value("ok", false), true);
  // A line that never ends is refused once it is too long, and the client let go.
  rt::UniqueFd flood = Connect(path);
  std::string big(40000, 'x');
  (void)::send(flood.Get(), big.data(), big.size(), MSG_NOSIGNAL);
  std::string fbuf;
  EXPECT_NE(ReadLine(flood.Get(), fbuf).find("request too long"), std::string::npos);
  // The silent one is closed by the station after the idle limit.
  std::string sbuf;
  EXPECT_EQ(ReadLine(silent.Get(), sbuf, 5s), "");
  char b;
  EXPECT_EQ(::recv(silent.Get(), &b, 1, MSG_DONTWAIT), 0);
}

TEST_F(ControlServer, SecondClientIsServedWhileOneFollowsTheLog) {
  TempDir logDir;
  LogConfig cfg;
  cfg.Target = kTargetFile;
  cfg.Level = static_cast<uint32_t>(Level::Info);
  InitLoggerWith(cfg, logDir.path + "/app.log");
  log::Info("[%s] before the follower", "Reporter");
  ASSERT_TRUE(server.Start());
  rt::UniqueFd follower = Connect(path);
  Send(follower.Get(), R"({"cmd":"log","n":1,"follow":true})"
                       "\n");
  std::string buf;
  auto first = rt::json::Parse(ReadLine(follower.Get(), buf));
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["lines"].size(), 1u);
  EXPECT_NE((*first)["lines"][0].get<std::string>().find("before the follower"), std::string::npos);

  EXPECT_EQ(Ask(path, R"({"cmd":"status"})").value("ok", false), true);
  log::Info("[%s] while following", "Reporter");
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    auto j = rt::json::Parse(ReadLine(follower.Get(), buf, 200ms));
    if (j && (*j).contains("lines"))
      for (const auto& l : (*j)["lines"]) seen += l.get<std::string>() + "\n";
    return seen.find("while following") != std::string::npos;
  }));
  // The level changes for the rest of the run, and unknown words are refused.
  EXPECT_EQ(Ask(path, R"({"cmd":"level","level":"error"})")["level"], "error");
  EXPECT_FALSE(LogEnabled(Level::Info));
  EXPECT_EQ(Ask(path, R"({"cmd":"level","level":"loud"})")["ok"], false);
  ExitLogger();
}

// A slow request answers "pending" at once, runs on its own thread, and is
// ended and joined by Stop; the socket thread answers others meanwhile.
TEST_F(ControlServer, SlowRequestsRunBesideAndEndAtStop) {
  std::atomic<bool> sawCancel{false};
  server.Handle(
      "wait",
      [&](const nlohmann::json&, const rt::Context& ctx) -> nlohmann::json {
        ctx.Wait();
        sawCancel = true;
        return {{"ok", false}, {"error", "stopped"}};
      },
      true);
  server.Handle("quick", [](const nlohmann::json& r, const rt::Context&) -> nlohmann::json {
    return {{"ok", true}, {"echo", r["x"]}};
  });
  ASSERT_TRUE(server.Start());
  rt::UniqueFd slow = Connect(path);
  Send(slow.Get(), "{\"cmd\":\"wait\"}\n");
  std::string buf;
  auto pending = rt::json::Parse(ReadLine(slow.Get(), buf));
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["pending"], true);
  EXPECT_EQ(Ask(path, R"({"cmd":"quick","x":7})")["echo"], 7);
  server.Stop();
  EXPECT_TRUE(sawCancel);
  auto last = rt::json::Parse(ReadLine(slow.Get(), buf));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["error"], "stopped");
}

// A flood of slow requests: a few run, each on a thread, the rest are told the
// station is busy; quick requests are answered meanwhile, and once the slow
// ones end the process is back to the threads it had.
TEST_F(ControlServer, SlowRequestFloodHoldsOnlyAFewThreads) {
  auto release = rt::Context::WithCancel(rt::Context());
  server.Handle(
      "hold",
      [&](const nlohmann::json&, const rt::Context&) -> nlohmann::json {
        release.Wait();
        return {{"ok", true}};
      },
      true);
  ASSERT_TRUE(server.Start());
  const int before = ThreadCount();
  std::vector<rt::UniqueFd> running;
  size_t busy = 0;
  int most = 0;
  for (int i = 0; i < 300; ++i) {
    rt::UniqueFd fd = Connect(path);
    ASSERT_TRUE(fd);
    Send(fd.Get(), "{\"cmd\":\"hold\"}\n");
    std::string buf;
    auto first = rt::json::Parse(ReadLine(fd.Get(), buf));
    ASSERT_TRUE(first) << "request " << i;
    if (first->value("pending", false)) {
      running.push_back(std::move(fd));
    } else {
      EXPECT_EQ((*first)["error"].get<std::string>().rfind("busy: ", 0), 0u) << first->dump();
      ++busy;
    }
    most = std::max(most, ThreadCount());
  }
  EXPECT_EQ(running.size(), 4u);
  EXPECT_EQ(busy, 296u);
  EXPECT_LE(most, before + 4) << "threads before the flood: " << before;
  EXPECT_EQ(Ask(path, R"({"cmd":"status"})").value("ok", false), true);
  release.Cancel();
  for (auto& fd : running) {
    std::string buf;
    auto last = rt::json::Parse(ReadLine(fd.Get(), buf));
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["ok"], true);
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; })) << ThreadCount();
}

// Log followers never time out: when they fill every place, the oldest makes
// room for a newcomer, and the others keep following.
TEST_F(ControlServer, FollowersDoNotLockOthersOut) {
  TempDir logDir;
  LogConfig cfg;
  cfg.Target = kTargetFile;
  cfg.Level = static_cast<uint32_t>(Level::Info);
  InitLoggerWith(cfg, logDir.path + "/app.log");
  ASSERT_TRUE(server.Start());
  std::vector<rt::UniqueFd> followers;
  std::vector<std::string> bufs(16);
  for (size_t i = 0; i < 16; ++i) {
    followers.push_back(Connect(path));
    Send(followers.back().Get(), R"({"cmd":"log","n":0,"follow":true})"
                                 "\n");
    ASSERT_TRUE(rt::json::Parse(ReadLine(followers.back().Get(), bufs[i]))) << i;
  }
  EXPECT_EQ(Ask(path, R"({"cmd":"status"})").value("ok", false), true);
  auto bye = rt::json::Parse(ReadLine(followers[0].Get(), bufs[0]));
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["error"], "too many clients: the oldest log follower makes room");
  EXPECT_EQ(ReadLine(followers[0].Get(), bufs[0], 2s), "") << "closed";
  // Again at once: the status client may still hold its place, and then the
  // next oldest follower goes.
  EXPECT_EQ(Ask(path, R"({"cmd":"status"})").value("ok", false), true);
  log::Info("[%s] still followed", "Reporter");
  for (size_t i = 2; i < 16; ++i) {
    std::string seen;
    ASSERT_TRUE(Eventually([&] {
      auto j = rt::json::Parse(ReadLine(followers[i].Get(), bufs[i], 200ms));
      if (j && j->contains("lines"))
        for (const auto& l : (*j)["lines"]) seen += l.get<std::string>();
      return seen.find("still followed") != std::string::npos;
    })) << i;
  }
  ExitLogger();
}

TEST(ControlSocketPath, RefusesAPathTooLongForASocket) {
  Server s{ServerOptions{"/tmp/" + std::string(200, 'a') + "/x.sock"}};
  EXPECT_FALSE(s.Start());
}

}  // namespace
}  // namespace baseapp::control

namespace baseapp::status {
namespace {

using namespace std::chrono_literals;

TEST(StatusRegistry, WaitChangeEndsOnAChangeOrWhenCancelled) {
  Clear();
  Set("samples.received", 1);
  // Whether the change comes before the wait begins or during it, the wait sees it.
  std::thread publisher([] { Add("samples.received"); });
  EXPECT_EQ(WaitChange("samples.received", 1, rt::Context(), 10s), 2);
  publisher.join();

  auto ctx = rt::Context::WithCancel(rt::Context());
  std::thread canceller([ctx] { ctx.Cancel(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitChange("samples.received", 2, ctx, 60s), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceller.join();
  EXPECT_TRUE(Get("never.set").is_null());
}

}  // namespace
}  // namespace baseapp::status
