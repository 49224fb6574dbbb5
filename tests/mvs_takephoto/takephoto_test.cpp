// The module level: the usbfs limit at start, and TakePhoto as an error value.
#include <climits>
#include <cstdint>
#include <filesystem>

#include "camera_fixture.h"
#include "baseapp/status.h"
#include "mvs_takephoto/driver/takephoto.h"
#include "mvs_takephoto/takephoto.h"

namespace camtest {
namespace {

using mvs_takephoto::ModuleInitWith;

// Tests count this text in the log to learn whether a start gave up, so it must match the module's
// message byte for byte.
constexpr const char* kInitFailed =
    "[TakePhoto] 无法将系统\"usbfs\"的内存大小设置为: 200MB, 相机模块初始化失败!!";

class CameraModule : public CameraTest {};

// Plays the kernel limit in memory and counts what the start does with it. The functions Deps()
// hands out point back to this object, so it must outlive them and stay where it is.
struct FakeLimit {
  int32_t value = 16;
  bool writable = true;
  bool exiting = false;
  int reads = 0, writes = 0;
  std::vector<std::chrono::milliseconds> sleeps;

  // Copies of a context share one state, so cancelling this member also shows through the copy
  // that Deps() has already given away.
  rt::Context stop = rt::Context::WithCancel(rt::Context());

  mvs_takephoto::Deps Deps() {
    mvs_takephoto::Deps d = mvs_takephoto::DefaultDeps();
    // The comma counts the read, then yields the value as it stands after any earlier write.
    d.readLimit = [this] { return ++reads, value; };
    d.writeLimit = [this](int32_t mb) -> rt::Status {
      ++writes;
      if (!writable) return rt::Fail("read-only");
      value = mb;
      return rt::Ok();
    };
    // Records the pause and returns at once, so the one-second retries cost the test no time.
    d.sleep = [this](const rt::Context&, std::chrono::milliseconds pause) {
      sleeps.push_back(pause);
    };
    if (exiting) stop.Cancel();
    d.stop = stop;
    return d;
  }
};

// From 16 the start reads 16, writes 200 and reads 200 back: two reads, one write, no pause. When
// unwritable it makes five rounds of read, failed write and one-second pause, then logs once and
// fails. A limit above 200 is never lowered, and a reading of -1 is treated as too low.
TEST_F(CameraModule, InitRaisesTheUsbfsLimit) {
  struct Case {
    const char* name;
    int32_t value;
    bool writable, exiting;
    bool result;
    int reads, writes, sleeps;
    int32_t after;
    bool logged;
  } cases[] = {
      {"already 200", 200, true, false, true, 1, 0, 0, 200, false},
      {"above 200", 4096, true, false, true, 1, 0, 0, 4096, false},
      {"raised from 16", 16, true, false, true, 2, 1, 0, 200, false},
      {"unreadable file", -1, true, false, true, 2, 1, 0, 200, false},
      {"unwritable", 16, false, false, false, 5, 5, 5, 16, true},
      {"stopping", 16, true, true, false, 0, 0, 0, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLimit f;
    f.value = c.value;
    f.writable = c.writable;
    f.exiting = c.exiting;
    // The log runs on across the rows, so each row compares against the count it started with.
    const int linesBefore = Count(kInitFailed);
    EXPECT_EQ(ModuleInitWith(f.Deps()), c.result);
    EXPECT_EQ(f.reads, c.reads);
    EXPECT_EQ(f.writes, c.writes);
    ASSERT_EQ(static_cast<int>(f.sleeps.size()), c.sleeps);
    for (auto d : f.sleeps) EXPECT_EQ(d, std::chrono::seconds(1));
    EXPECT_EQ(f.value, c.after);
    EXPECT_EQ(Count(kInitFailed) - linesBefore, c.logged ? 1 : 0);
  }
  EXPECT_EQ(Count("!!"), 1);  // only the unwritable case said anything
}

// A stop that comes during the pause after a failed write ends the start at
// once, silently: the pause is given the start's own context, which it ends.
TEST_F(CameraModule, StopDuringThePauseEndsTheStart) {
  FakeLimit f;
  f.writable = false;
  mvs_takephoto::Deps deps = f.Deps();
  bool pauseEnded = false;
  // Replaces the recording pause. The cancel must show through run, or a real pause would last its
  // full time while the process is stopping.
  deps.sleep = [&](const rt::Context& run, std::chrono::milliseconds) {
    f.stop.Cancel();
    pauseEnded = run.Done();
  };
  EXPECT_FALSE(ModuleInitWith(deps));
  EXPECT_TRUE(pauseEnded);
  // One round only: without the stop, a failing write is tried five times and ends in the failure
  // line.
  EXPECT_EQ(f.reads, 1);
  EXPECT_EQ(f.writes, 1);
  EXPECT_EQ(Count(kInitFailed), 0);
}

// The same start on a real file standing in for the kernel parameter.
TEST_F(CameraModule, InitWritesTheLimitFile) {
  const std::string file = Path("usbfs_memory_mb");
  WriteFile(file, "16\n");
  mvs_takephoto::Deps deps = mvs_takephoto::DefaultDeps();
  deps.readLimit = [&] { return GetSysUsbfsMemCurrentSizeAt(file.c_str()); };
  deps.writeLimit = [&](int32_t mb) -> rt::Status {
    if (SetSysUsbfsMemSizeAt(file.c_str(), mb) != 0) return rt::Fail("write failed");
    return rt::Ok();
  };
  EXPECT_TRUE(ModuleInitWith(deps));
  EXPECT_EQ(ReadFile(file), "200\n");
}

// Only the first line counts. Leading spaces are skipped and text after the digits is ignored, so
// "300 MB" gives 300, while "\n200\n" gives -1. A number too large for int32_t is capped at
// INT32_MAX instead of wrapping round to a small or negative limit.
TEST_F(CameraModule, ReadsTheLimitFile) {
  struct Case {
    const char* text;  // null: no file
    int32_t value;
  } cases[] = {
      {"16\n", 16},      {"  200\n", 200}, {"4096", 4096},
      {"300 MB\n", 300}, {"", -1},         {"abc\n", -1},
      {"\n200\n", -1},   {nullptr, -1},    {"99999999999\n", INT32_MAX},
  };
  const std::string file = Path("limit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // Clears the previous row's file, so the null row really finds none; removing a file that is
    // not there is no error.
    std::filesystem::remove(file);
    if (c.text != nullptr) WriteFile(file, c.text);
    EXPECT_EQ(GetSysUsbfsMemCurrentSizeAt(file.c_str()), c.value);
  }
}

TEST_F(CameraModule, WritesTheLimitFile) {
  const std::string file = Path("limit");
  WriteFile(file, "16\n");
  // A negative size must be refused with the old contents left in place, not after the file has
  // been emptied.
  EXPECT_EQ(SetSysUsbfsMemSizeAt(file.c_str(), -1), -1);
  EXPECT_EQ(ReadFile(file), "16\n");
  EXPECT_EQ(SetSysUsbfsMemSizeAt(file.c_str(), 200), 0);
  EXPECT_EQ(ReadFile(file), "200\n");
  EXPECT_EQ(SetSysUsbfsMemSizeAt(Path("no/such/dir/limit").c_str(), 200), -1);
  std::filesystem::create_directory(Path("adir"));
  EXPECT_EQ(SetSysUsbfsMemSizeAt(Path("adir").c_str(), 200), -1);
}

// The first three rows pair a bad type with a usable path, the last two a good type with an empty
// path, so each check has to reject without help from the other.
TEST_F(CameraModule, InvalidArgumentsDoNotTouchTheCamera) {
  struct Case {
    int type;
    const char* path;
  } cases[] = {{3, "x"}, {0, "x"}, {-1, "x"}, {2, ""}, {1, ""}};
  for (const auto& c : cases) {
    const std::string path = *c.path ? Path(c.path) : "";
    auto r = mvs_takephoto::TakePhoto(c.type, path, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid arguments");
  }
  // No init call means the arguments were turned down before the camera library was started.
  EXPECT_EQ(Stats().initCalls, 0u);
  EXPECT_FALSE(Exists(Path("x.jpg")));
}

TEST_F(CameraModule, TakePhotoReturnsTheCamerasData) {
  Scenario("preset = manual\nwidth = 64\nheight = 48\nmodel = Field Cam\nserial = FC-0042");
  auto r = mvs_takephoto::TakePhoto(mvs_takephoto::kImgTypeJpeg, Path("photo.jpg"), 10);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->camModelName, "Field Cam");
  EXPECT_EQ(r->camSerialNum, "FC-0042");
  EXPECT_FLOAT_EQ(r->imgExposureTime, 12000.0f);
  EXPECT_TRUE(Exists(Path("photo.jpg")));
}

// No camera and two cameras share -3, the one code here that gets words after the message. Codes
// are printed as signed 32-bit numbers: 0x80000000 becomes -2147483648, and the openfail preset's
// -2147483643 is 0x80000005.
TEST_F(CameraModule, DriverFailuresCarryTheirCode) {
  struct Case {
    const char* scenario;
    const char* message;
    int32_t code;
    const char* words;  // what the status and rtuctl show
  } cases[] = {
      {"preset = none", "an error occurred while calling the C.TakePhoto() function(-3)", -3,
       "an error occurred while calling the C.TakePhoto() function(-3): not exactly one USB "
       "camera"},
      {"preset = two", "an error occurred while calling the C.TakePhoto() function(-3)", -3,
       "an error occurred while calling the C.TakePhoto() function(-3): not exactly one USB "
       "camera"},
      {"preset = manual\nfail.MV_CC_OpenDevice = 0x80000000",
       "an error occurred while calling the C.TakePhoto() function(-2147483648)", INT32_MIN,
       "an error occurred while calling the C.TakePhoto() function(-2147483648)"},
      {"preset = openfail",
       "an error occurred while calling the C.TakePhoto() function(-2147483643)", -2147483643,
       "an error occurred while calling the C.TakePhoto() function(-2147483643)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Scenario(c.scenario);
    const int linesBefore = static_cast<int>(Lines().size());
    auto r = mvs_takephoto::TakePhoto(mvs_takephoto::kImgTypeJpeg, Path("p"), 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(mvs_takephoto::CaptureErrorText(r.error()), c.words);
    // The driver logged its line; the module adds none of its own.
    const auto lines = Lines();
    for (size_t i = static_cast<size_t>(linesBefore); i < lines.size(); ++i)
      EXPECT_EQ(lines[i].find("C.TakePhoto()"), std::string::npos);
  }
}

// The count follows the camera at the capture that finds none, and the
// failure reads in words.
TEST_F(CameraModule, AnUnpluggedCameraShowsAtTheNextCapture) {
  // Starts from 1, so the 0 below must have been written by the failed capture.
  baseapp::status::Set("camera.found", 1);
  Scenario("preset = none");
  ASSERT_FALSE(mvs_takephoto::TakePhoto(mvs_takephoto::kImgTypeJpeg, Path("p"), 5));
  EXPECT_EQ(baseapp::status::Get("camera.found"), 0);
  EXPECT_EQ(baseapp::status::Get("camera.lastCapture"),
            "an error occurred while calling the C.TakePhoto() function(-3): not exactly one USB "
            "camera");
  Scenario("preset = manual");
  ASSERT_TRUE(mvs_takephoto::TakePhoto(mvs_takephoto::kImgTypeJpeg, Path("p"), 5));
  EXPECT_EQ(baseapp::status::Get("camera.found"), 1);
  EXPECT_EQ(baseapp::status::Get("camera.lastCapture"), "ok");
  // Another call's code is not read as the camera's.
  EXPECT_EQ(mvs_takephoto::CaptureErrorText(rt::Error("ftp: upload failed", -3)),
            "ftp: upload failed");
}

}  // namespace
}  // namespace camtest
