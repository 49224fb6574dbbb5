// The driver-level capture against the stand-in SDK: every step's outcome, the
// exposure rule, the file names, the lock, and clean-up on every way out (the
// fixture checks the last after each test).
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "MvCameraControl.h"
#include "camera_fixture.h"
#include "mvs_takephoto/driver/takephoto.h"
#include "support/eventually.h"

namespace camtest {
namespace {

constexpr int32_t kDeviceFault = static_cast<int32_t>(MV_E_DEVICE_FAULT);
constexpr const char* kWaitLine = "+++GetOneFrame+++, 等待曝光完成";
constexpr const char* kFrameLine = "+++GetOneFrame+++, Width[";

class CameraCapture : public CameraTest {};

TEST_F(CameraCapture, ManualExposureSavesTheFirstFrameAsAJpegOfTheCamerasSize) {
  Scenario("preset = manual\nwidth = 640\nheight = 480");
  SPhotoInfo info{};
  ASSERT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("photo").c_str(), 10, &info), 0);

  ImageSize size;
  ASSERT_TRUE(DecodeJpeg(Path("photo.jpg"), size));
  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(size.height, 480);
  EXPECT_EQ(size.components, 3);
  EXPECT_STREQ(info.camModelName, "SimCam U3-500C");
  EXPECT_STREQ(info.camSerialNum, "SC00000001");
  EXPECT_FLOAT_EQ(info.imgExposureTime, 12000.0f);

  EXPECT_EQ(Stats().triggers, 1u);
  EXPECT_EQ(Stats().framesDelivered, 1u);
  EXPECT_EQ(Count(kFrameLine), 1);
  EXPECT_EQ(Count("Width[640], Height[480], FrameNum[1], FrameLen[921600], PixelType[0x02180014]"), 1);
  EXPECT_EQ(Count(kWaitLine), 0);
  EXPECT_NE(EventsText().find("photo 640x480 JPEG"), std::string::npos) << EventsText();
}

TEST_F(CameraCapture, TwoPhotosDiffer) {
  Scenario("preset = manual\nwidth = 64\nheight = 48\nframe_delay_ms = 0");
  ASSERT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("a").c_str(), 10, nullptr), 0);
  ASSERT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("b").c_str(), 10, nullptr), 0);
  EXPECT_NE(ReadFile(Path("a.jpg")), ReadFile(Path("b.jpg")));
}

// Automatic exposure: the photo is the first frame whose exposure equals the
// one before it, and the first frame is compared with 0.0.
TEST_F(CameraCapture, AutoExposureWaitsUntilTwoFramesAgree) {
  struct Case {
    const char* name;
    const char* scenario;
    unsigned frames;
    float exposure;
  } cases[] = {
      {"settled at once", "preset = auto\nsettle_frames = 0", 2, 12000.0f},
      {"settles after 3 frames", "preset = auto\nsettle_frames = 3", 4, 12000.0f},
      // A failed read counts as 0.0, which equals the starting value.
      {"exposure read fails", "preset = auto\nfail.MV_CC_GetExposureTime = 0x8000000B", 1, 15000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(std::string(c.scenario) + "\nwidth = 64\nheight = 48\nframe_delay_ms = 0");
    MvSim_ResetStats();
    const int waitLinesBefore = Count(kWaitLine);
    SPhotoInfo info{};
    ASSERT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("auto").c_str(), 10, &info), 0);
    EXPECT_EQ(Stats().triggers, c.frames);
    EXPECT_EQ(Stats().framesDelivered, c.frames);
    EXPECT_EQ(Count(kWaitLine) - waitLinesBefore, static_cast<int>(c.frames));
    EXPECT_FLOAT_EQ(info.imgExposureTime, c.exposure);
  }
  EXPECT_EQ(Count("ExposureTime = 0.00us"), 1);
  EXPECT_EQ(Count("ExposureTime = 15000.00us"), 1);  // first frame of the slow settler
}

TEST_F(CameraCapture, FramesThatNeverComeEndInTheTimeOut) {
  Scenario("preset = noframes");
  ASSERT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("never").c_str(), 2, nullptr), TAKEPHOTO_E_TIMEOUT);
  EXPECT_EQ(Count("[TakePhoto] 拍照过程-等待超时!!"), 1);
  // Each 1000 ms grab wait that ends without data triggers again.
  EXPECT_GE(Stats().triggers, 2u);
  EXPECT_EQ(Stats().saves, 0u);
  EXPECT_FALSE(Exists(Path("never.jpg")));
}

// The process's stop ends a capture whose frames never come within about a
// second, cleaned up as a failed one; later captures fail at once. In a child,
// since the stop request lasts for the rest of the process.
TEST_F(CameraCapture, StopRequestEndsTheCaptureWait) {
  Scenario("preset = noframes");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int32_t> rc{1};
    std::thread t([&] { rc = TakePhoto(IMG_TYPE_JPEG, Path("never").c_str(), 300, nullptr); });
    if (!testsupport::Eventually([&] { return Stats().triggers != 0; }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(1)))
      _exit(1);
    const auto start = std::chrono::steady_clock::now();
    TakePhotoStop();
    t.join();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(4)) _exit(2);
    if (rc.load() != TAKEPHOTO_E_STOPPED) _exit(3);
    const MvSimStats st = Stats();
    if (st.sessions != 0 || st.liveHandles != 0 || st.framesOutstanding != 0) _exit(4);
    if (Exists(LockFilePath())) _exit(5);
    const unsigned inits = st.initCalls;
    if (TakePhoto(IMG_TYPE_JPEG, Path("later").c_str(), 300, nullptr) != TAKEPHOTO_E_STOPPED) _exit(6);
    if (Stats().initCalls != inits) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: no trigger, 2: the wait did not end, 3: not -13, 4: SDK left open, "
         "5: lock file left, 6: a later capture ran, 7: it touched the SDK";
}

TEST_F(CameraCapture, ExposureThatNeverSettlesEndsInTheTimeOut) {
  Scenario("preset = unsettled\nwidth = 64\nheight = 48");
  ASSERT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("unsettled").c_str(), 1, nullptr), TAKEPHOTO_E_TIMEOUT);
  EXPECT_GE(Stats().framesDelivered, 2u);
  EXPECT_EQ(Stats().saves, 0u);
}

TEST_F(CameraCapture, NotExactlyOneCamera) {
  struct Case {
    const char* preset;
    const char* line;
  } cases[] = {
      {"none", "[TakePhoto] USB口相机数量错误, deviceNum=0!!"},
      {"two", "[TakePhoto] USB口相机数量错误, deviceNum=2!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    Scenario(std::string("preset = ") + c.preset);
    EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("x").c_str(), 5, nullptr), TAKEPHOTO_E_CAMERA_COUNT);
    EXPECT_EQ(Count(c.line), 1);
    EXPECT_FALSE(Exists(LockFilePath()));
  }
  EXPECT_EQ(Stats().liveHandles, 0);
}

TEST_F(CameraCapture, MissingDeviceRecord) {
  Scenario("preset = manual\nmissing_info = 1");
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("x").c_str(), 5, nullptr), TAKEPHOTO_E_DEVICE_INFO);
  EXPECT_EQ(Count("[TakePhoto] unexpected internal error, unable to obtain detailed information "
                  "about the industrial camera!!"),
            1);
}

// Any SDK call that fails ends the capture with that call's code, logged by
// the step it belongs to; the capture step itself logs none.
TEST_F(CameraCapture, EverySdkFailureEndsWithItsCodeAndCleansUp) {
  struct Case {
    const char* call;
    const char* line;  // null: nothing logged
  } cases[] = {
      {"MV_CC_Initialize", "[TakePhoto] 相机SDK初始化失败, errCode=0x8000000b!!"},
      {"MV_CC_EnumDevices", "[TakePhoto] USB口枚举相机失败, errCode=0x8000000b!!"},
      {"MV_CC_CreateHandleWithoutLog", "[TakePhoto] USB口相机打开失败, errCode=0x8000000b!!"},
      {"MV_CC_OpenDevice", "[TakePhoto] USB口相机打开失败, errCode=0x8000000b!!"},
      {"MV_USB_SetTransferWays", "[TakePhoto] USB口相机打开失败, errCode=0x8000000b!!"},
      {"MV_CC_SetEnumValue", "[TakePhoto] USB口相机设置失败, errCode=0x8000000b!!"},
      {"MV_CC_GetExposureAutoMode", "[TakePhoto] 获取-曝光模式失败, errCode=0x8000000b!!"},
      {"MV_CC_StartGrabbing", "[TakePhoto] USB口相机取流失败, errCode=0x8000000b!!"},
      {"MV_CC_SetCommandValue", nullptr},
      {"MV_CC_GetImageBuffer", nullptr},
      {"MV_CC_GetIntValueEx", nullptr},
      {"MV_CC_SaveImageEx3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Scenario(std::string("preset = manual\nwidth = 64\nheight = 48\nfail.") + c.call + " = 0x8000000B");
    const size_t before = Lines().size();
    const int linesBefore = c.line != nullptr ? Count(c.line) : 0;
    EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("f").c_str(), 5, nullptr), kDeviceFault);
    const auto lines = Lines();
    if (c.line != nullptr) {
      EXPECT_EQ(Count(c.line) - linesBefore, 1);
    } else {
      for (size_t i = before; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("!!"), std::string::npos) << lines[i];
    }
    EXPECT_FALSE(Exists(Path("f.jpg")));
    const MvSimStats s = Stats();
    EXPECT_EQ(s.sessions, 0);
    EXPECT_EQ(s.liveHandles, 0);
    EXPECT_EQ(s.framesOutstanding, 0);
  }
}

// Failures of the calls whose results do not matter: the photo still counts.
TEST_F(CameraCapture, IgnoredResultsDoNotFailThePhoto) {
  Scenario(
      "preset = manual\nwidth = 64\nheight = 48\n"
      "fail.MV_CC_GetFloatValue = 0x8000000B\nfail.MV_CC_FreeImageBuffer = 0x8000000B\n"
      "fail.MV_CC_StopGrabbing = 0x8000000B\nfail.MV_CC_CloseDevice = 0x8000000B\n"
      "fail.MV_CC_DestroyHandle = 0x8000000B\nfail.MV_CC_Finalize = 0x8000000B");
  SPhotoInfo info{};
  info.imgExposureTime = 1.0f;
  ASSERT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("ok").c_str(), 5, &info), 0);
  EXPECT_EQ(info.imgExposureTime, 0.0f);
  EXPECT_TRUE(Exists(Path("ok.jpg")));
}

TEST_F(CameraCapture, FileNameFollowsTheFormat) {
  struct Case {
    EImgType type;
    const char* path;
    const char* file;  // what is written
    int32_t result;
  } cases[] = {
      {IMG_TYPE_JPEG, "upper.JPG", "upper.JPG", 0},
      {IMG_TYPE_JPEG, "plain", "plain.jpg", 0},
      {IMG_TYPE_JPEG, "other.bmp", "other.bmp.jpg", 0},
      {IMG_TYPE_BMP, "bitmap", "bitmap.bmp", 0},
      {IMG_TYPE_BMP, "bitmap2.BMP", "bitmap2.BMP", 0},
      {3, "three", nullptr, TAKEPHOTO_E_FORMAT},
      {IMG_TYPE_JPEG, "", nullptr, TAKEPHOTO_E_NO_PATH},
      {IMG_TYPE_JPEG, "missing/dir/photo", nullptr, TAKEPHOTO_E_WRITE},
  };
  Scenario("preset = manual\nwidth = 64\nheight = 48\nframe_delay_ms = 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = *c.path != '\0' ? Path(c.path) : std::string();
    EXPECT_EQ(TakePhoto(c.type, path.c_str(), 5, nullptr), c.result);
    if (c.file == nullptr) continue;
    const std::string written = ReadFile(Path(c.file));
    if (c.type == IMG_TYPE_JPEG) {
      ImageSize size;
      EXPECT_TRUE(DecodeJpeg(Path(c.file), size));
      EXPECT_EQ(size.width, 64);
    } else {
      ASSERT_GE(written.size(), 54u);
      EXPECT_EQ(written.substr(0, 2), "BM");
      EXPECT_EQ(written.size(), 54u + 64u * 3u * 48u);
    }
  }
  // Nothing else was written.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Path("")))
    files += e.path().extension() == ".jpg" || e.path().extension() == ".JPG" ||
             e.path().extension() == ".bmp" || e.path().extension() == ".BMP";
  EXPECT_EQ(files, 5u);
}

TEST_F(CameraCapture, NullPathIsRefusedAfterTheCamera) {
  Scenario("preset = manual\nwidth = 64\nheight = 48");
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, nullptr, 5, nullptr), TAKEPHOTO_E_NO_PATH);
}

TEST_F(CameraCapture, UnwritableFileGivesWriteError) {
  Scenario("preset = manual\nwidth = 64\nheight = 48");
  // The photo goes to a temporary name first; a write on /dev/full fails with
  // "no space left".
  std::filesystem::create_symlink("/dev/full", Path("full.jpg.tmp"));
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("full.jpg").c_str(), 5, nullptr), TAKEPHOTO_E_WRITE);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path("full.jpg.tmp"))));
  EXPECT_FALSE(Exists(Path("full.jpg")));
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("missing/photo.jpg").c_str(), 5, nullptr), TAKEPHOTO_E_WRITE);
}

// A full file system cuts the photo short: -12, with the lock file gone and
// neither a cut-off photo nor its temporary file left, so nothing short is ever
// uploaded. Runs in a child with a private mount namespace, where a tiny tmpfs
// stands for the full disk.
TEST_F(CameraCapture, FullDiskGivesWriteError) {
  Scenario("preset = manual\nwidth = 640\nheight = 480");
  const std::string small = Path("small");
  std::filesystem::create_directory(small);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("camtest", small.c_str(), "tmpfs", 0, "size=16k") != 0)
      _exit(77);
    // A little more than the tmpfs holds.
    WriteFile(small + "/filler", std::string(12 * 1024, 'x'));
    const int32_t rc = TakePhoto(IMG_TYPE_JPEG, (small + "/photo").c_str(), 10, nullptr);
    if (rc != TAKEPHOTO_E_WRITE) _exit(1);
    if (Exists(small + "/photo.jpg") || Exists(small + "/photo.jpg.tmp")) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not -12, 2: a cut-off file is left";
}

TEST_F(CameraCapture, SecondCaptureFailsAtOnceWhileTheFirstRuns) {
  Scenario("preset = manual\nwidth = 64\nheight = 48\nsave_delay_ms = 3000");
  std::atomic<int32_t> first{1};
  std::thread t([&] { first = TakePhoto(IMG_TYPE_JPEG, Path("first").c_str(), 30, nullptr); });
  // The first capture holds the camera once its frame has come.
  ASSERT_TRUE(WaitFor(kFrameLine, 20000));
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("second").c_str(), 30, nullptr), TAKEPHOTO_E_LOCK_BUSY);
  EXPECT_EQ(first.load(), 1) << "the first capture was disturbed";
  t.join();
  EXPECT_EQ(first.load(), 0);
  EXPECT_TRUE(Exists(Path("first.jpg")));
  EXPECT_FALSE(Exists(Path("second.jpg")));
  EXPECT_EQ(Stats().maxSessions, 1);
}

// A lock held through another open file (as another process would hold it).
TEST_F(CameraCapture, LockHeldElsewhereGivesBusy) {
  Scenario("preset = manual");
  const std::string lock = LockFilePath();
  std::filesystem::create_directories(std::filesystem::path(lock).parent_path());
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("x").c_str(), 5, nullptr), TAKEPHOTO_E_LOCK_BUSY);
  EXPECT_EQ(Stats().initCalls, 0u);
  EXPECT_TRUE(Exists(lock)) << "a capture that did not get the lock removed it";
  unlink(lock.c_str());
  close(fd);
}

TEST_F(CameraCapture, LockFileThatCannotBeCreatedGivesLockError) {
  Scenario("preset = manual");
  const std::string status = std::filesystem::path(LockFilePath()).parent_path().string();
  std::filesystem::remove_all(status);
  WriteFile(status, "not a directory");
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("x").c_str(), 5, nullptr), TAKEPHOTO_E_LOCK_OPEN);
  std::filesystem::remove(status);
  EXPECT_EQ(Stats().initCalls, 0u);
  // The status directory comes back with the next capture.
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("y").c_str(), 5, nullptr), 0);
}

// Many captures racing for the camera: each one gets it or fails with -2, and
// the SDK never sees two at once.
TEST_F(CameraCapture, RacingCapturesNeverOverlap) {
  Scenario("preset = manual\nwidth = 32\nheight = 32\nframe_delay_ms = 0");
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string path = Path("race" + std::to_string(t) + "_" + std::to_string(i));
        const int32_t rc = TakePhoto(IMG_TYPE_JPEG, path.c_str(), 10, nullptr);
        (rc == 0 ? ok : rc == TAKEPHOTO_E_LOCK_BUSY ? busy : other)++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load() + busy.load(), 24);
  EXPECT_EQ(Stats().maxSessions, 1);
  EXPECT_EQ(static_cast<int>(Stats().saves), ok.load());
}

TEST_F(CameraCapture, UsbCameraCount) {
  struct Case {
    const char* scenario;
    int32_t result;
    const char* line;
  } cases[] = {
      {"preset = none", 0, nullptr},
      {"preset = one", 1, nullptr},
      {"preset = two", 2, nullptr},
      {"fail.MV_CC_Initialize = 0x8000000B", kDeviceFault, "[TakePhoto] 相机SDK初始化失败, errCode=0x8000000b!!"},
      {"fail.MV_CC_EnumDevices = 0x8000000B", kDeviceFault, "[TakePhoto] USB口枚举相机失败, errCode=0x8000000b!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Scenario(c.scenario);
    EXPECT_EQ(GetUsbCameraCount(), c.result);
    if (c.line != nullptr) {
      EXPECT_EQ(Count(c.line), 1);
    }
  }
  EXPECT_EQ(Stats().initCalls, 5u);
  EXPECT_EQ(Stats().finalizeCalls, 5u);
}

// What the stand-in does with a scenario it does not understand: the default
// behaviour, and a line in its events file.
TEST_F(CameraCapture, BadScenarioLinesAreReportedAndIgnored) {
  Scenario("preset = nonsense\ncameras = lots\nfail.MV_CC_Nothing = 0x80000001\njust words\nwidth = 99999");
  EXPECT_EQ(TakePhoto(IMG_TYPE_JPEG, Path("x").c_str(), 10, nullptr), 0);
  ImageSize size;
  ASSERT_TRUE(DecodeJpeg(Path("x.jpg"), size));
  EXPECT_EQ(size.width, 4096);  // clamped
  const std::string events = EventsText();
  for (const char* bad : {"preset = nonsense", "cameras = lots", "fail.MV_CC_Nothing", "just words"})
    EXPECT_NE(events.find(std::string("line not understood: ") + bad), std::string::npos) << bad;
}

}  // namespace
}  // namespace camtest
