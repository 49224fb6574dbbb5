// When no thread can be had, a message handler or a SingleTask run is lost, not
// the process, and the guard is free again. The child process gives up root and
// caps its user's threads at the number it holds, so thread creation fails for real.
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "baseapp/log.h"
#include "reporter/mqtt_client.h"
#include "reporter/singletask.h"
#include "runtime/chan.h"
#include "support/mosquitto.h"
#include "support/threads.h"

namespace reporter {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortVariable = "FIELDRTU_TEST_BROKER_PORT";

using testsupport::ThreadCount;

// From now on the process cannot start one more thread; false when that could
// not be arranged.
bool CapThreads() {
  // Root is never held to the limit: become a user of our own.
  const uid_t uid = static_cast<uid_t>(61000 + getpid() % 1000);
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return false;
  for (auto limit = static_cast<rlim_t>(ThreadCount()); limit > 0; --limit) {
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_NPROC, &rl) != 0) return false;
    pthread_t probe;
    if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
      return true;
    pthread_join(probe, nullptr);
  }
  return false;
}

// The child's part; its exit status tells which step failed.
[[noreturn]] void WithoutThreads(int port) {
  rt::Chan<std::string> dropped(4);
  baseapp::SetLogObserver([&](baseapp::Level, std::string_view m) {
    if (m.find("no thread for a message") != std::string_view::npos) dropped.TrySend(std::string(m));
  });
  MqttSettings settings;
  settings.url = "tcp://127.0.0.1:" + std::to_string(port);
  settings.username = testsupport::Mosquitto::kUser;
  settings.password = testsupport::Mosquitto::kPassword;
  settings.willTopic = "test/will";
  settings.willPayload = "bye";
  auto ctx = rt::Context::WithTimeout(rt::Context(), 30s);
  MqttClient client(settings, nullptr, nullptr);
  rt::Chan<std::string> handled(4);
  if (!client.Connect(ctx)) std::_Exit(10);
  if (!client.Subscribe("test/t", [&](const MqttMessage& m) { handled.TrySend(m.payload); }, ctx))
    std::_Exit(11);
  // A spare thread, to free one place later.
  rt::Chan<rt::Unit> release(0);
  std::thread spare([&] { release.Recv(); });
  if (!CapThreads()) std::_Exit(12);

  SingleTask task;
  task.Run([] {}, true);
  if (task.IsRunning()) std::_Exit(13);  // the guard stayed taken
  if (!client.Publish("test/t", "lost", ctx)) std::_Exit(14);
  if (!dropped.Recv(ctx)) std::_Exit(15);

  release.Close();
  spare.join();
  if (!client.Publish("test/t", "kept", ctx)) std::_Exit(16);
  auto got = handled.Recv(ctx);
  if (!got || *got != "kept") std::_Exit(17);
  // The guard runs again once a thread can be had (the handler's may still be ending).
  rt::Chan<rt::Unit> ran(1);
  bool didRun = false;
  for (int i = 0; i < 100 && !didRun; ++i) {
    task.Run([&] { ran.TrySend(rt::Unit{}); }, true);
    didRun = ran.Recv(rt::Context::WithTimeout(ctx, 100ms)).has_value();
  }
  task.Wait();
  std::_Exit(didRun && !task.IsRunning() ? 0 : 18);
}

TEST(ThreadsDeathTest, NoThreadToBeHadLosesTheRunNotTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this body up to the statement: it uses the parent's broker.
  std::unique_ptr<testsupport::Mosquitto> broker;
  if (std::getenv(kPortVariable) == nullptr) {
    broker = std::make_unique<testsupport::Mosquitto>();
    ASSERT_TRUE(broker->Running());
    setenv(kPortVariable, std::to_string(broker->Port()).c_str(), 1);
  }
  EXPECT_EXIT(WithoutThreads(std::atoi(std::getenv(kPortVariable))), ::testing::ExitedWithCode(0),
              "");
  unsetenv(kPortVariable);
}

}  // namespace
}  // namespace reporter
