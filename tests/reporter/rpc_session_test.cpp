// Remote calls through a real broker: every request on the topic gets one
// answer, whatever it holds, and the request threads end with the session.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "runtime/exec.h"
#include "session_fixture.h"
#include "support/eventually.h"
#include "support/threads.h"

namespace reporter::testing {
namespace {

// The topics below are built from this one, so it has to stay above them: constants in one source
// file are initialised from top to bottom.
const std::string kDui = standin::ServerStandIn::DefaultDUI(kImei);
const std::string kRequestTopic = "/tarq/kiv-lo/device/rpc/" + kDui + "/request";
const std::string kResponseTopic = "/tarq/kiv-lo/device/rpc/" + kDui + "/response";

using testsupport::Consistently;
using testsupport::ThreadCount;

// Answers through a real broker are slow on a loaded machine.
template <class P>
bool Eventually(P&& pred, std::chrono::milliseconds limit = 20s) {
  return testsupport::Eventually(std::forward<P>(pred), limit, 20ms);
}

// The RPC subscription follows the login line; ask until it answers.
bool WaitRpcTopic(standin::ServerStandIn& server, LogRecorder& log) {
  // Up to 50 probes at 300 ms each, so about 15 s before giving up; a failed publish ends it at
  // once.
  for (int i = 0; i < 50; ++i) {
    if (!server.Publish(kRequestTopic, R"({"method":"getCurrentEnvData","id":1})")) return false;
    if (log.WaitFor("发送RPC应答成功", 300ms)) return true;
  }
  return false;
}

TEST_F(SessionTest, EveryRequestInABurstOfBadAndGoodOnesGetsExactlyOneAnswer) {
  auto& server = StartStandIn();
  int threadsBefore = ThreadCount();
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(WaitRpcTopic(server, log_));
  ASSERT_TRUE(Eventually([&] { return server.Count(kResponseTopic) >= 1; }));
  int answered = server.Count(kResponseTopic);

  std::vector<std::string> payloads;
  for (int i = 0; i < 60; ++i) {
    payloads.push_back(R"({"jsonrpc":"2.0","method":"getMCUParams","id":)" + std::to_string(1000 + i) +
                       "}");
  }
  for (int i = 0; i < 20; ++i) payloads.push_back("not json " + std::to_string(i));
  for (int i = 0; i < 10; ++i) payloads.push_back(std::string(3000, '[') + std::string(3000, ']'));
  for (int i = 0; i < 5; ++i) payloads.push_back(R"({"method":["reboot"],"id":{"a":1}})");
  for (int i = 0; i < 4; ++i) payloads.push_back(R"({"method":"reboot","id":1e400})");
  payloads.push_back(std::string(1 << 20, 'x'));  // 1 MB of text
  ASSERT_EQ(payloads.size(), 100u);
  for (const auto& p : payloads) ASSERT_TRUE(server.Publish(kRequestTopic, p));

  ASSERT_TRUE(Eventually([&] { return server.Count(kResponseTopic) >= answered + 100; }))
      << server.Count(kResponseTopic) - answered << " answers";
  EXPECT_TRUE(Consistently([&] { return server.Count(kResponseTopic) == answered + 100; }, 500ms))
      << "one answer each, no more";
  std::map<int64_t, int> byId;
  int parseErrors = 0;
  for (const auto& m : server.Received()) {
    if (m.topic != kResponseTopic) continue;
    auto j = nlohmann::json::parse(m.payload);
    ASSERT_EQ(j["jsonrpc"], "2.0");
    ASSERT_NE(j.contains("result"), j.contains("error")) << m.payload;
    if (j.contains("error") && j["error"]["code"] == -32700) ++parseErrors;
    ++byId[j["id"].get<int64_t>()];
  }
  EXPECT_EQ(parseErrors, 40);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(byId[1000 + i], 1) << "id " << 1000 + i;
  EXPECT_EQ(server.Count(kResponseTopic), answered + 100) << "one answer each, no more";

  reporter_.reset();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

// A thousand calls at once, as fast as the broker delivers them: each gets
// exactly one answer (its result, or "busy" beyond the queue), on a bounded set
// of threads, and none is lost to the client library's own buffer.
TEST_F(SessionTest, ABurstOfAThousandCallsIsAnsweredOnABoundedSetOfThreads) {
  auto& server = StartStandIn();
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(WaitRpcTopic(server, log_));
  ASSERT_TRUE(Eventually([&] { return server.Count(kResponseTopic) >= 1; }));
  // The probes' late answers and their request threads settle.
  ASSERT_TRUE(Eventually([&] {
    const int n = server.Count(kResponseTopic), threads = ThreadCount();
    return Consistently(
        [&] { return server.Count(kResponseTopic) == n && ThreadCount() == threads; }, 200ms);
  }));
  const int answered = server.Count(kResponseTopic);
  const int threadsBefore = ThreadCount();

  constexpr int kCalls = 1000;
  const std::string lines = dir_ + "/burst.txt";
  {
    std::ofstream out(lines);
    for (int i = 0; i < kCalls; ++i) {
      out << R"({"jsonrpc":"2.0","method":"getMCUParams","id":)" << 5000 + i << "}\n";
    }
  }
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ThreadCount());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto pub = rt::Exec({"sh", "-c",
                       "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.Port()) + " -u " +
                           testsupport::Mosquitto::kUser + " -P " +
                           testsupport::Mosquitto::kPassword + " -q 1 -t '" + kRequestTopic +
                           "' -l < " + lines});
  EXPECT_FALSE(pub.err) << pub.errOut;
  bool all = Eventually([&] { return server.Count(kResponseTopic) >= answered + kCalls; }, 60s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(all) << server.Count(kResponseTopic) - answered << " answers";

  std::map<int64_t, int> byId;
  int busy = 0;
  for (const auto& m : server.Received()) {
    if (m.topic != kResponseTopic) continue;
    auto j = nlohmann::json::parse(m.payload);
    int64_t id = j["id"].get<int64_t>();
    if (id < 5000) continue;
    ++byId[id];
    if (j.contains("error")) {
      EXPECT_EQ(j["error"]["message"], "Custom error: busy") << m.payload;
      ++busy;
    } else {
      EXPECT_TRUE(j["result"].is_object()) << m.payload;
    }
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(byId[5000 + i], 1) << "id " << 5000 + i;
  EXPECT_EQ(log_.Count("发送RPC应答失败"), 0);
  // The pool's workers and its refusals' thread start with the burst (an idle
  // station holds none of them); beside them the same few as ever.
  const int pool = static_cast<int>(RequestQueue::Limits{}.workers) + 1;
  EXPECT_LE(peak.load(), threadsBefore + pool + 8)
      << "threads: " << threadsBefore << " before, peak " << peak.load() << "; " << busy
      << " answered busy";
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }))
      << "once idle: " << ThreadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(SessionTest, StoppingWhileARequestRunsEndsItWithoutAnAnswer) {
  std::atomic<bool> entered{false};
  photoHook_ = [&](const rt::Context& ctx) -> rt::Result<std::string> {
    entered = true;
    ctx.Wait();  // a capture or upload that only the stop ends
    return rt::Fail(*ctx.Err());
  };
  auto& server = StartStandIn();
  StartReporter();
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(WaitRpcTopic(server, log_));
  ASSERT_TRUE(server.Publish(kRequestTopic, R"({"jsonrpc":"2.0","method":"takephoto","id":77})"));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  auto start = std::chrono::steady_clock::now();
  reporter_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stop waits only for the cancel";

  // Requests arriving after the stop are never answered.
  ASSERT_TRUE(server.Publish(kRequestTopic, R"({"jsonrpc":"2.0","method":"takephoto","id":78})"));
  // By id: the probes that found the subscription may still be answered now.
  auto late = [&] {
    int n = 0;
    for (const auto& m : server.Received()) {
      if (m.topic != kResponseTopic) continue;
      auto j = nlohmann::json::parse(m.payload, nullptr, false);
      if (j.is_object() && (j["id"] == 77 || j["id"] == 78)) ++n;
    }
    return n;
  };
  EXPECT_TRUE(Consistently([&] { return late() == 0; }, 500ms));
  reporter_.reset();
  EXPECT_EQ(late(), 0);
  EXPECT_EQ(log_.Count("发送RPC应答失败"), 0);
  EXPECT_EQ(log_.Count("\"id\":78"), 0);
}

// The process's stop (the module's Deps::stop) reaches a command under way
// through the session: the reboot ends at once and is never answered.
TEST_F(SessionTest, TheProcessStopEndsACommandUnderWay) {
  std::atomic<bool> entered{false}, ended{false};
  Collaborators calls = Deps();
  calls.rpc.run = [&](const std::vector<std::string>&, const rt::Context& ctx) {
    entered = true;
    ctx.Wait();  // a command that only the stop ends
    ended = true;
    rt::ExecResult res;
    res.err = ctx.Err();
    return res;
  };
  rt::Context stop = rt::Context::WithCancel(rt::Context());
  auto& server = StartStandIn();
  reporter::Deps deps = TestDeps(dir_, dir_, std::move(calls), Fast());
  deps.stop = stop;
  StartReporterFrom(std::move(deps));
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(WaitRpcTopic(server, log_));
  ASSERT_TRUE(server.Publish(kRequestTopic, R"({"jsonrpc":"2.0","method":"reboot","id":91})"));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  stop.Cancel();
  EXPECT_TRUE(Eventually([&] { return ended.load(); }, 5s));
  EXPECT_TRUE(reporter_->ctx.Done());
  reporter_.reset();
  for (const auto& m : server.Received()) {
    if (m.topic != kResponseTopic) continue;
    EXPECT_EQ(m.payload.find("\"id\":91"), std::string::npos) << m.payload;
  }
}

}  // namespace
}  // namespace reporter::testing
