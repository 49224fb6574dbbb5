// The schedule file "mcuparams.ini": reading, mapping, writing, failing.
#include "mcu_ctrl_board/params_cfg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "baseapp/path.h"
#include "mcu_ctrl_board/board.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "pty_pair.h"
#include "runtime/ini.h"
#include "support/files.h"
#include "test_env.h"

namespace mcu_ctrl_board {
namespace {

using boardtest::ScratchConfigDir;
using namespace std::chrono_literals;

const char* const kDefaults =
    "[MCUSchedule]\nVersion=0.0.0.1\nCtrlMode=1\nLightDuration=10\nStartHour=0\nEndHour=23\n"
    "TakePhotoIntervalMinutes=60\n";

// Brings the record in effect back to the defaults (it outlives every test).
void LoadDefaults(const ScratchConfigDir& dir) {
  dir.Write(kDefaults);
  ASSERT_TRUE(loadCfgParams().has_value());
  ASSERT_EQ(CfgParams(), Config{});
}

TEST(LoadCfgParams, ScheduleFileCases) {
  ScratchConfigDir dir;
  struct Case {
    const char* name;
    const char* text;   // null: no file at all
    std::string error;  // empty: success
    Config want;        // the record in effect afterwards, starting from the defaults
  } cases[] = {
      {"only StartHour", "[MCUSchedule]\nStartHour=6\n", "", {.StartHour = 6}},
      {"a number that is not one keeps the value",
       "[MCUSchedule]\nCtrlMode=abc\nEndHour=0x14\n",
       "",
       {.EndHour = 20}},
      {"three-part version",
       "[MCUSchedule]\nVersion=1.0.7\nLightDuration=5\n",
       "配置文件\"" + dir.File() + "\"的\"MCUSchedule.Version\"值\"1.0.7\"无效",
       {.Version = "1.0.7", .LightDuration = 5}},
      {"version part above 255",
       "[MCUSchedule]\nVersion=1.0.0.256\n",
       "配置文件\"" + dir.File() + "\"的\"MCUSchedule.Version\"值\"1.0.0.256\"无效",
       {.Version = "1.0.0.256"}},
      {"no section",
       "[Other]\nStartHour=6\n",
       "配置文件\"" + dir.File() + "\"缺少\"[MCUSchedule]\"节",
       {}},
      {"quoted value with a comment sign",
       "[MCUSchedule]\nVersion=\"1.2.3.4\" ; note\n",
       "",
       {.Version = "1.2.3.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadDefaults(dir);
    dir.Write(c.text);
    auto st = loadCfgParams();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(CfgParams(), c.want);
  }

  // No file, or a damaged one: an error, and the record stays.
  LoadDefaults(dir);
  std::filesystem::remove(dir.File());
  EXPECT_FALSE(loadCfgParams().has_value());
  dir.Write("[MCUSchedule]\nthis line is no key\n");
  EXPECT_FALSE(loadCfgParams().has_value());
  dir.Write("[MCUSchedule\nStartHour=6\n");
  EXPECT_FALSE(loadCfgParams().has_value());
  EXPECT_EQ(CfgParams(), Config{});
}

TEST(ModuleInit, FailsWithoutAUsableScheduleFile) {
  for (const char* text : {static_cast<const char*>(nullptr), "[Other]\nA=1\n"}) {
    ScratchConfigDir dir;
    if (text != nullptr) dir.Write(text);
    boardtest::LogLines log;
    EXPECT_FALSE(ModuleInit());
    EXPECT_EQ(log.Count("[MCUCtrlBoard] 加载MCU运行参数配置项失败: "), 1);
    ModuleExit();  // safe when the start failed
  }
}

TEST(ModuleInit, FailsWhenThePortCannotBeOpened) {
  ScratchConfigDir dir;
  dir.Write(kDefaults);
  boardtest::LogLines log;
  EXPECT_FALSE(ModuleInitWith(boardtest::DepsOn("/nonexistent/ttyX")));
  EXPECT_EQ(log.Count("[MCUCtrlBoard] 初始化与MCU控制板通信失败: an error occurred while calling "
                      "the C.MCBComInit function(-2)!!"),
            1);
}

// A process already stopping opens nothing and says nothing of the port.
TEST(ModuleInit, GivesUpSilentlyOnceStopped) {
  ScratchConfigDir dir;
  dir.Write(kDefaults);
  boardtest::LogLines log;
  Deps deps = boardtest::DepsOn("/nonexistent/ttyX");
  deps.stop = rt::Context::WithCancel(rt::Context());
  deps.stop.Cancel();
  EXPECT_FALSE(ModuleInitWith(deps));
  EXPECT_EQ(log.Count("[MCUCtrlBoard]"), 0);
  EXPECT_EQ(log.Count("/nonexistent/ttyX"), 0);
}

// The schedule file the start is given is the one of the MCU's reloads and of
// the saves, until the module stops; then the one in ConfigDir holds again.
TEST(ModuleInit, TheGivenScheduleFileServesTheReloadsAndSaves) {
  ScratchConfigDir dir;
  LoadDefaults(dir);
  const std::string other = dir.Path() + "/elsewhere.ini";
  testsupport::WriteFile(other, "[MCUSchedule]\nStartHour=7\n");
  mcusim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  Deps deps = boardtest::DepsOn(pty.SlavePath());
  deps.paramsFile = other;
  ASSERT_TRUE(ModuleInitWith(deps));
  EXPECT_EQ(CfgParams().StartHour, 7);

  Config saved;
  saved.StartHour = 9;
  ASSERT_TRUE(SaveCfgParams(saved).has_value());
  EXPECT_EQ(RTU_LoadMCUParamsCfg(), 0);
  EXPECT_EQ(CfgParams().StartHour, 9);
  EXPECT_EQ(dir.Read(), kDefaults) << "the file in ConfigDir stays as it was";

  ModuleExit();
  ASSERT_TRUE(loadCfgParams().has_value());
  EXPECT_EQ(CfgParams(), Config{});
}

TEST(SaveCfgParams, WritesTheScheduleAndKeepsTheRest) {
  ScratchConfigDir dir;
  dir.Write("# station schedule\n[Other]\nA = 1\n[MCUSchedule]\nStartHour = 6\nExtra = x\n");
  LoadDefaults(dir);
  dir.Write("# station schedule\n[Other]\nA = 1\n[MCUSchedule]\nStartHour = 6\nExtra = x\n");
  std::filesystem::permissions(
      dir.File(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Config c{.Version = "1.2.3.4",
           .CtrlMode = 2,
           .LightDuration = 8,
           .StartHour = 5,
           .EndHour = 22,
           .TakePhotoInterval = 30};
  ASSERT_TRUE(SaveCfgParams(c).has_value());
  EXPECT_EQ(CfgParams(), Config{});  // the record in effect changes only on the next read

  auto ini = rt::Ini::Load(dir.File());
  ASSERT_TRUE(ini.has_value());
  ASSERT_NE(ini->Find("Other"), nullptr);
  EXPECT_EQ(*ini->Find("Other")->Value("A"), "1");
  const rt::IniSection* s = ini->Find("MCUSchedule");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s->Value("Extra"), "x");
  EXPECT_EQ(*s->Value("StartHour"), "5");
  EXPECT_EQ(*s->Value("TakePhotoIntervalMinutes"), "30");
  EXPECT_NE(dir.Read().find("\n Version = 1.2.3.4\n"), std::string::npos) << dir.Read();
  EXPECT_FALSE(std::filesystem::exists(dir.File() + ".tmp"));
  EXPECT_EQ(std::filesystem::status(dir.File()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "the file keeps its mode";

  ASSERT_TRUE(loadCfgParams().has_value());
  EXPECT_EQ(CfgParams(), c);

  // Without a file: a new one holding the section alone.
  std::filesystem::remove(dir.File());
  ASSERT_TRUE(SaveCfgParams(Config{}).has_value());
  ASSERT_TRUE(loadCfgParams().has_value());
  EXPECT_EQ(CfgParams(), Config{});
}

// Drops the capabilities that let root ignore file permissions, for the calling
// thread only, while it lives.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    syscall(SYS_capget, &hdr_, saved_);
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    syscall(SYS_capset, &hdr_, reduced);
  }
  ~WithoutDacOverride() { syscall(SYS_capset, &hdr_, saved_); }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
};

TEST(SaveCfgParams, FailuresLeaveTheFileUntouched) {
  ScratchConfigDir dir;
  const std::string original = "[MCUSchedule]\nStartHour=6\n";
  dir.Write(original);

  {
    // A directory nobody may write to.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
    WithoutDacOverride noOverride;
    auto st = SaveCfgParams(Config{});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind("write temp ini failed: open " + dir.File() + ".tmp: ", 0),
              0u)
        << st.error().Message();
    EXPECT_NE(st.error().Unwrap(), nullptr);
  }
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  EXPECT_EQ(dir.Read(), original);

  // The temporary name is taken by a directory.
  std::filesystem::create_directory(dir.File() + ".tmp");
  auto st = SaveCfgParams(Config{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("write temp ini failed: ", 0), 0u);
  EXPECT_EQ(dir.Read(), original);
  std::filesystem::remove(dir.File() + ".tmp");

  // ConfigDir below a regular file.
  baseapp::ConfigDir = dir.File() + "/config";
  st = SaveCfgParams(Config{});
  baseapp::ConfigDir = dir.Path();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("write temp ini failed: ", 0), 0u);
  EXPECT_EQ(dir.Read(), original);
}

TEST(SaveCfgParams, RenameFailureRemovesTheTemporaryFile) {
  ScratchConfigDir dir;
  std::filesystem::create_directories(dir.File() + "/occupied");
  auto st = SaveCfgParams(Config{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("replace ini failed: rename " + dir.File() + ".tmp: ", 0),
            0u)
      << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir.File() + ".tmp"));
}

TEST(SaveCfgParams, ValueTheFileCannotHoldIsRefusedWithItsOwnError) {
  ScratchConfigDir dir;
  const std::string original = "[MCUSchedule]\nStartHour=6\n";
  dir.Write(original);
  auto st = SaveCfgParams(Config{.Version = "1.0.0.1\n[Other]"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "set ini value failed: invalid value \"1.0.0.1\\n[Other]\" of key \"Version\"");
  EXPECT_EQ(dir.Read(), original);
  EXPECT_FALSE(std::filesystem::exists(dir.File() + ".tmp"));
}

// The MCU's parameter query (on the serial receive thread) reads the file while
// a save waits for the disk: it must not wait with it. A FIFO in place of the
// temporary file stands for a write that does not come back.
TEST(SaveCfgParams, ParameterQueryDoesNotWaitForASaveOnTheDisk) {
  ScratchConfigDir dir;
  LoadDefaults(dir);
  const std::string tmp = dir.File() + ".tmp";
  ASSERT_EQ(mkfifo(tmp.c_str(), 0644), 0);
  std::atomic<pid_t> saver{0};
  std::promise<rt::Status> saved;
  std::thread save([&] {
    saver = gettid();
    saved.set_value(SaveCfgParams(Config{.StartHour = 7}));
  });
  // The save sits in the open of the temporary file. Under user-mode emulation
  // the system call numbers seen are the host's, so there a thread that stays
  // asleep for a while is taken as the sign.
  const std::string task = "/proc/self/task/";
  auto inOpen = [&] {
    std::ifstream in(task + std::to_string(saver.load()) + "/syscall");
    long nr = -1;
    return (in >> nr) && nr == SYS_openat;
  };
  auto asleep = [&] {
    std::ifstream in(task + std::to_string(saver.load()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = stat.rfind(") ");
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  };
  bool blocked = false;
  for (int i = 0, sleeping = 0; i < 1000 && !blocked; ++i) {
    if (saver.load() != 0) {
      sleeping = asleep() ? sleeping + 1 : 0;
      blocked = inOpen() || sleeping >= 50;
    }
    if (!blocked) std::this_thread::sleep_for(10ms);
  }
  auto query = std::async(std::launch::async, [] { return loadCfgParams(); });
  bool answered = query.wait_for(10s) == std::future_status::ready;
  // Lets the save go on; it fails on the FIFO, which it removes.
  int reader = open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  save.join();
  if (reader >= 0) close(reader);
  EXPECT_TRUE(blocked) << "the save never blocked in the open";
  EXPECT_TRUE(answered) << "the query waited for the save";
  EXPECT_TRUE(query.get().has_value());
  EXPECT_FALSE(saved.get_future().get().has_value());
  EXPECT_EQ(CfgParams(), Config{});
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

// A process killed at any moment while saving leaves the old or the new file.
TEST(SaveCfgParams, KilledWhileSavingLeavesOldOrNew) {
  ScratchConfigDir dir;
  const Config a{.Version = "1.1.1.1", .StartHour = 1};
  const Config b{.Version = "2.2.2.2", .StartHour = 2};
  ASSERT_TRUE(SaveCfgParams(a).has_value());
  std::mt19937 rng(42);
  for (int round = 0; round < 30; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)SaveCfgParams(i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 5000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(loadCfgParams().has_value()) << dir.Read();
    Config now = CfgParams();
    EXPECT_TRUE(now == a || now == b) << dir.Read();
  }
}

}  // namespace
}  // namespace mcu_ctrl_board
