#include "reporter/takephoto.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <future>
#include <regex>

#include "ftp_fixture.h"
#include "session_fixture.h"
#include "support/temp_dir.h"

namespace reporter::testing {
namespace {

/// `body` between the JPEG start and end markers: what the catch-up takes for
/// a whole photo.
std::string Jpeg(const std::string& body) { return "\xFF\xD8" + body + "\xFF\xD9"; }

/// Stands in for the camera: writes a photo of its own to the path it gets.
/// Like the camera's lock, a capture while another runs fails at once.
class FakeCamera {
 public:
  rt::Status Take(int imgType, const std::string& path, int timeoutSec) {
    std::string content;
    {
      std::lock_guard lk(mu_);
      paths_.push_back(path);
      lastType_ = imgType;
      lastTimeout_ = timeoutSec;
      if (fail_ || running_)
        return rt::Fail(
            rt::Error("an error occurred while calling the C.TakePhoto() function(-2)", -2));
      content = Jpeg(RandomBytes(39996, static_cast<uint32_t>(paths_.size())));
      running_ = true;
    }
    struct Done {
      FakeCamera* c;
      ~Done() {
        std::lock_guard lk(c->mu_);
        c->running_ = false;
      }
    } done{this};
    WriteFile(path, content.substr(0, 10000));
    // A gated capture stops half-way until it is let go.
    if (gated_) {
      entered_.TrySend(rt::Unit{});
      gate_.Recv();
    }
    WriteFile(path, content);
    return rt::Ok();
  }
  std::function<rt::Status(int, const std::string&, int)> Fn() {
    return [this](int t, const std::string& p, int s) { return Take(t, p, s); };
  }
  void Fail(bool f) {
    std::lock_guard lk(mu_);
    fail_ = f;
  }
  void Gate(bool on = true) { gated_ = on; }
  bool WaitEntered() {
    return entered_.Recv(rt::Context::WithTimeout(rt::Context(), 20s)).has_value();
  }
  void Release() { gate_.TrySend(rt::Unit{}); }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  int LastType() {
    std::lock_guard lk(mu_);
    return lastType_;
  }
  int LastTimeout() {
    std::lock_guard lk(mu_);
    return lastTimeout_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  bool fail_ = false, running_ = false;
  int lastType_ = 0, lastTimeout_ = 0;
  std::atomic<bool> gated_{false};
  // One slot each, so a signal sent before the other side waits for it is kept.
  rt::Chan<rt::Unit> entered_{1}, gate_{1};
};

class PhotoTest : public FtpTest {
 protected:
  void SetUp() override {
    FtpTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    camDir_ = dir_ + "/cam_img";
    std::filesystem::create_directories(camDir_);
  }
  // The callbacks hold this fixture, so a pipeline built from them must not outlive the test.
  // Tests change the returned copy, for example to shorten the upload limit, before they construct
  // the pipeline.
  PhotoDeps Deps() {
    PhotoDeps d;
    d.takePhoto = camera_.Fn();
    d.setCamState = [this](uint8_t v) { states_.Set(v); };
    d.ftpServer = [this] { return ViaProxy(); };
    d.dui = [] { return std::string(kFtpDui); };
    // The pipeline's copy has to refer to the same queue as the fixture's: the loop test puts
    // requests in here and checks the length here.
    d.requests = requests_;
    d.camImgDir = camDir_;
    d.uploadTimeout = 20s;
    d.ftpTimings = Params().timings;
    return d;
  }
  // Remote paths in the order the proxy saw their STOR commands, with the five characters of "STOR
  // " cut off. An attempt counts even if its transfer has not finished.
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (const auto& c : proxy_.Commands())
      if (c.rfind("STOR ", 0) == 0) out.push_back(c.substr(5));
    return out;
  }

  std::string camDir_;
  FakeCamera camera_;
  StateRecorder states_;
  rt::Chan<bool> requests_{1};
};

TEST_F(PhotoTest, PhotoIsTakenUploadedAndDeleted) {
  PhotoPipeline photos(Deps());
  auto r = photos.TakePhotoAndUpToFtp(rt::Context());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(camera_.Paths().size(), 1u);
  std::string local = camera_.Paths()[0];
  EXPECT_EQ(camera_.LastType(), 2) << "JPEG";
  EXPECT_EQ(camera_.LastTimeout(), 300);
  std::string name = BaseName(local);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{3}\.jpg)")))
      << name;
  EXPECT_EQ(local, camDir_ + "/" + name);
  EXPECT_EQ(*r, std::string(kFtpDui) + "/" + name);
  EXPECT_EQ(box_.Get(*r).size(), 40000u);
  EXPECT_FALSE(std::filesystem::exists(local));
  // The state is 1 for the capture, 16 for the upload and 0 at the end. A failed capture gives 1,
  // 0 and a catch-up upload 16, 0.
  EXPECT_EQ(states_.Values(), (std::vector<int>{1, 16, 0}));

  // The lines of one photo, in order.
  std::vector<std::string> want = {
      "[Reporter] 拍照中, 稍后...",
      "[Reporter] 拍照完成, 输出到本地文件: \"" + local + "\", 用时: ",
      "[Reporter] 正在上传照片文件\"" + local + "\"到服务器...",
      "[Reporter] 照片文件上传成功, 用时: ",
  };
  // Matches the wanted prefixes as a subsequence: other lines may come between, but a missing or
  // misplaced one stops the index short of four. Prefixes end before the measured times, which
  // vary.
  size_t at = 0;
  for (const auto& line : log_.Lines()) {
    if (at < want.size() && line.rfind(want[at], 0) == 0) ++at;
  }
  EXPECT_EQ(at, want.size());
  EXPECT_EQ(log_.Count("毫秒, 本地文件: \"" + local + "\"已删除"), 1);
}

TEST_F(PhotoTest, FailedPhotoIsReportedAndNothingUploaded) {
  camera_.Fail(true);
  PhotoPipeline photos(Deps());
  auto r = photos.TakePhotoAndUpToFtp(rt::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), -2) << "the camera's code reaches the caller";
  EXPECT_EQ(log_.Count("[Reporter] 拍照失败: an error occurred while calling the C.TakePhoto() "
                       "function(-2)!!"),
            1);
  EXPECT_EQ(states_.Values(), (std::vector<int>{1, 0}));
  EXPECT_TRUE(proxy_.Commands().empty());
}

TEST_F(PhotoTest, FailedUploadKeepsThePhotoForTheCatchUp) {
  Fault("always refuse");
  PhotoDeps d = Deps();
  // The upload is refused until its time runs out, so this limit sets how long the test takes and
  // yields the deadline error expected below.
  d.uploadTimeout = 1s;
  PhotoPipeline photos(d);
  auto r = photos.TakePhotoAndUpToFtp(rt::Context());
  ASSERT_FALSE(r);
  std::string local = camera_.Paths().at(0);
  EXPECT_TRUE(std::filesystem::exists(local));
  EXPECT_EQ(log_.Count("[Reporter] 照片文件\"" + local + "\"上传失败: context deadline exceeded!!"),
            1);
  EXPECT_EQ(states_.Values(), (std::vector<int>{1, 16, 0}));

  Fault("clear");
  // The same pipeline finds the photo by its file in the directory and stores it under the name
  // the first attempt would have used.
  EXPECT_EQ(photos.uploadPendingPhotos(rt::Context(), [] { return true; }), 1);
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_EQ(box_.Get(std::string(kFtpDui) + "/" + BaseName(local)).size(), 40000u);
  EXPECT_EQ(log_.Count("[Reporter] 拍照补录上传成功, 本地文件: \"" + local + "\"已删除"), 1);
  EXPECT_EQ(log_.Count("[Reporter] 拍照补录上传任务结束, 本次共上传1张照片"), 1);
}

TEST_F(PhotoTest, CatchUpTakesPhotosOldestFirstAndLeavesOtherFiles) {
  WriteFile(camDir_ + "/2025-03-07_14-05-09.042.jpg", Jpeg("b"));
  WriteFile(camDir_ + "/2025-03-06_08-00-00.000.jpg", Jpeg("a"));
  WriteFile(camDir_ + "/sub/2025-01-01_00-00-00.000.jpg", Jpeg("c"));
  WriteFile(camDir_ + "/2025-03-08_00-00-00.000.JPG", "upper");
  WriteFile(camDir_ + "/notes.txt", "text");
  WriteFile(camDir_ + "/2025-03-08_00-00-00.000.jpg.part", "part");
  // A power cut's leftovers are set aside, never uploaded: empty, cut short
  // (no end marker), or no JPEG at all.
  WriteFile(camDir_ + "/2025-03-07_20-00-00.000.jpg", "");
  WriteFile(camDir_ + "/2025-03-07_21-00-00.000.jpg", Jpeg("cut").substr(0, 4));
  WriteFile(camDir_ + "/sub/2025-03-07_22-00-00.000.jpg", "not a photo");
  PhotoPipeline photos(Deps());
  EXPECT_EQ(photos.uploadPendingPhotos(rt::Context(), [] { return true; }), 3);
  std::string d = kFtpDui;
  EXPECT_EQ(Stored(), (std::vector<std::string>{d + "/2025-03-06_08-00-00.000.jpg",
                                                d + "/2025-03-07_14-05-09.042.jpg",
                                                d + "/2025-01-01_00-00-00.000.jpg"}));
  for (const char* kept :
       {"2025-03-08_00-00-00.000.JPG", "notes.txt", "2025-03-08_00-00-00.000.jpg.part"})
    EXPECT_TRUE(std::filesystem::exists(camDir_ + "/" + kept)) << kept;
  EXPECT_FALSE(std::filesystem::exists(camDir_ + "/sub/2025-01-01_00-00-00.000.jpg"));
  struct Aside {
    const char* name;
    const char* why;
  };
  for (const Aside& a : {Aside{"2025-03-07_20-00-00.000.jpg", "empty"},
                         Aside{"2025-03-07_21-00-00.000.jpg", "no end marker"},
                         Aside{"sub/2025-03-07_22-00-00.000.jpg", "no start marker"}}) {
    const std::string path = camDir_ + "/" + a.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << a.name;
    EXPECT_TRUE(std::filesystem::exists(path + ".bad")) << a.name;
    EXPECT_EQ(log_.Count("[Reporter] photo file \"" + path + "\" is no whole JPEG (" + a.why +
                         "): not uploaded, set aside as \"" + path + ".bad\"!"),
              1)
        << a.name;
  }
  EXPECT_EQ(CountSetAsidePhotos(camDir_), 2) << "the top level's";
  EXPECT_EQ(states_.Values(), (std::vector<int>{16, 0, 16, 0, 16, 0}));
  EXPECT_EQ(log_.Count("[Reporter] 拍照补录上传任务开始"), 1);
  EXPECT_EQ(log_.Count("[Reporter] 拍照补录上传任务结束, 本次共上传3张照片"), 1);

  // Set aside once: the next catch-up neither offers nor counts them again.
  EXPECT_EQ(photos.uploadPendingPhotos(rt::Context(), [] { return true; }), 0);
  EXPECT_EQ(Stored().size(), 3u);
  EXPECT_EQ(CountSetAsidePhotos(camDir_), 2);
}

TEST(PhotoFileProblem, OnlyAWholeJpegPasses) {
  testsupport::TempDir tmp("photofile");
  struct Case {
    const char* name;
    std::string content;
    const char* problem;
  };
  const Case cases[] = {
      {"whole", Jpeg(std::string(5000, '\x42')), ""},
      {"smallest", Jpeg(""), ""},
      {"empty", "", "empty"},
      {"nul run", std::string(4096, '\0'), "no start marker"},
      {"start only", "\xFF\xD8", "no start marker"},
      {"cut short", Jpeg(std::string(5000, '\x42')).substr(0, 3000), "no end marker"},
      {"zeros after the start", "\xFF\xD8" + std::string(4096, '\0'), "no end marker"},
      {"no start", "\x01\xD8xx\xFF\xD9", "no start marker"},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.Path() + "/photo.jpg";
    WriteFile(path, c.content);
    EXPECT_EQ(PhotoFileProblem(path), c.problem) << c.name;
  }
  EXPECT_NE(PhotoFileProblem(tmp.Path() + "/missing.jpg"), "");
}

TEST_F(PhotoTest, CatchUpStopsOnceLoggedOutAndCountsOnlyUploads) {
  WriteFile(camDir_ + "/2025-03-06_08-00-00.000.jpg", Jpeg("a"));
  WriteFile(camDir_ + "/2025-03-07_08-00-00.000.jpg", Jpeg("b"));
  PhotoPipeline photos(Deps());
  EXPECT_EQ(photos.uploadPendingPhotos(rt::Context(), [] { return false; }), 0);
  EXPECT_EQ(log_.Count("[Reporter] 拍照补录上传任务开始"), 1);
  EXPECT_EQ(log_.Count("[Reporter] 拍照补录上传任务结束, 本次共上传0张照片"), 1);
  EXPECT_TRUE(proxy_.Commands().empty());

  // Logged out after the first photo: the second waits for the next login.
  int asked = 0;
  EXPECT_EQ(photos.uploadPendingPhotos(rt::Context(), [&] { return asked++ == 0; }), 1);
  EXPECT_TRUE(std::filesystem::exists(camDir_ + "/2025-03-07_08-00-00.000.jpg"));

  // A failed upload is not counted and leaves the photo.
  ServerEndpoint wrong = ViaProxy();
  wrong.Password = "wrong";
  PhotoDeps d = Deps();
  d.ftpServer = [wrong] { return wrong; };
  PhotoPipeline refused(d);
  EXPECT_EQ(refused.uploadPendingPhotos(rt::Context(), [] { return true; }), 0);
  EXPECT_TRUE(std::filesystem::exists(camDir_ + "/2025-03-07_08-00-00.000.jpg"));
}

// The catch-up must not take a photo that is still being written.
TEST_F(PhotoTest, CatchUpLeavesThePhotoBeingTaken) {
  WriteFile(camDir_ + "/2000-01-01_00-00-00.000.jpg", Jpeg("old"));
  camera_.Gate();
  PhotoPipeline photos(Deps());
  auto live =
      std::async(std::launch::async, [&] { return photos.TakePhotoAndUpToFtp(rt::Context()); });
  ASSERT_TRUE(camera_.WaitEntered());
  EXPECT_EQ(photos.uploadPendingPhotos(rt::Context(), [] { return true; }), 1);
  std::string local = camera_.Paths().at(0);
  EXPECT_TRUE(std::filesystem::exists(local));
  camera_.Release();
  auto r = live.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(box_.Get(*r).size(), 40000u) << "the whole photo, not the part the catch-up saw";
  EXPECT_FALSE(std::filesystem::exists(local));
}

// A technician's photo held up by the camera, then an MCU request that finds
// the camera taken, then a catch-up upload: the MCU is told the camera is busy
// until the technician's photo is over.
TEST_F(PhotoTest, CameraStateHeldWhileAnyCaptureRuns) {
  WriteFile(camDir_ + "/2000-01-01_00-00-00.000.jpg", Jpeg("old"));
  camera_.Gate();
  PhotoPipeline photos(Deps());
  auto aim = std::async(std::launch::async, [&] {
    return photos.TakePhotoKeepLocal(dir_ + "/aim.jpg", std::chrono::seconds(5));
  });
  ASSERT_TRUE(camera_.WaitEntered());
  auto second = photos.TakePhotoAndUpToFtp(rt::Context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Code(), -2);
  EXPECT_EQ(photos.uploadPendingPhotos(rt::Context(), [] { return true; }), 1);
  std::vector<int> during = states_.Values();
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during.front(), 1);
  for (int v : during)
    EXPECT_EQ(v, 1) << "while the first photo runs: " << ::testing::PrintToString(during);
  camera_.Release();
  ASSERT_TRUE(aim.get());
  EXPECT_EQ(states_.Values().back(), 0);

  // Each alone still reports its own state.
  camera_.Gate(false);
  auto again = photos.TakePhotoAndUpToFtp(rt::Context());
  ASSERT_TRUE(again) << again.error().Message();
  std::vector<int> all = states_.Values();
  EXPECT_EQ(std::vector<int>(all.end() - 3, all.end()), (std::vector<int>{1, 16, 0}));
}

TEST_F(PhotoTest, RequestsDuringAnUploadGiveOneMorePhoto) {
  PhotoPipeline photos(Deps());
  auto ctx = rt::Context::WithCancel(rt::Context());
  // Holds the first upload open for long enough that the three further requests arrive while it is
  // running.
  Fault("delay STOR 1000");
  rt::TaskGroup loop;
  loop.Go([&] { photos.LoopTakePhoto(ctx); });
  requests_.PutDropOldest(true);
  // Once STOR is seen, the loop has already taken the first request, so the queue is empty before
  // the next three go in.
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 1; }, kTransferWait));
  // The queue has one slot and each put replaces what waits there, so three requests leave one,
  // and the total is two photos.
  for (int i = 0; i < 3; ++i) requests_.PutDropOldest(true);
  ASSERT_TRUE(Eventually([&] { return log_.Count("照片文件上传成功") == 2; }, kTransferWait));
  // The second photo took the only request that was waiting.
  EXPECT_EQ(requests_.Len(), 0u);
  ctx.Cancel();
  // The captures are counted after the loop has ended, so a surplus third photo could not slip in
  // later.
  loop.Wait();
  EXPECT_EQ(camera_.Paths().size(), 2u);
  EXPECT_EQ(log_.Count("拍照中, 稍后..."), 2);
}

// Remote calls' photos wait in the pipeline's own queue, behind whatever
// photo runs (the MCU's too), one at a time; a request finding two waiting is
// refused at once.
TEST_F(PhotoTest, RemotePhotosWaitInABoundedQueueOneAtATime) {
  PhotoPipeline photos(Deps());
  camera_.Gate();
  auto ctx = rt::Context::WithCancel(rt::Context());
  rt::TaskGroup loops;
  loops.Go([&] { photos.LoopTakePhoto(ctx); });
  loops.Go([&] { photos.ServeRemote(ctx); });
  std::mutex mu;
  std::vector<std::string> done;
  auto record = [&](const std::string& name) {
    return [&, name](rt::Result<std::string> r) {
      std::lock_guard lk(mu);
      done.push_back(name + (r ? ": " + *r : ": failed " + r.error().Message()));
    };
  };
  auto doneCount = [&] {
    std::lock_guard lk(mu);
    return done.size();
  };

  requests_.PutDropOldest(true);
  ASSERT_TRUE(camera_.WaitEntered()) << "the MCU's photo";
  EXPECT_TRUE(photos.QueueRemote(record("r1")));
  EXPECT_TRUE(photos.QueueRemote(record("r2")));
  EXPECT_FALSE(photos.QueueRemote(record("r3"))) << "two wait already";
  camera_.Release();
  ASSERT_TRUE(camera_.WaitEntered()) << "r1, once the MCU's photo is up";
  EXPECT_EQ(camera_.Paths().size(), 2u) << "one photo at a time";
  EXPECT_TRUE(photos.QueueRemote(record("r4"))) << "r1 left the queue";
  EXPECT_FALSE(photos.QueueRemote(record("r5")));
  for (int i = 0; i < 3; ++i) {
    camera_.Release();
    if (i < 2) {
      ASSERT_TRUE(camera_.WaitEntered());
    }
  }
  ASSERT_TRUE(Eventually([&] { return doneCount() == 3; }, kTransferWait));
  ctx.Cancel();
  loops.Wait();
  ASSERT_EQ(camera_.Paths().size(), 4u);
  std::lock_guard lk(mu);
  ASSERT_EQ(done.size(), 3u);
  const char* order[] = {"r1", "r2", "r4"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done[i], std::string(order[i]) + ": " + std::string(kFtpDui) + "/" +
                           BaseName(camera_.Paths()[i + 1]));
  }
  EXPECT_EQ(log_.Count("照片文件上传成功"), 4);
}

TEST(PhotoFileName, LocalTimeWithMilliseconds) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. The zone is process-wide, so it
  // is put back at the end, or unset if there was none.
  std::string saved = old ? old : "";
  // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC: 06:05:09.042 UTC
  // becomes 14:05:09.042.
  setenv("TZ", "CST-8", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741327509042));
  EXPECT_EQ(PhotoFileName(t), "2025-03-07_14-05-09.042.jpg");
  // 42 + 958 = 1000 ms, which must carry into the next second and leave .000.
  EXPECT_EQ(PhotoFileName(t + std::chrono::milliseconds(958)), "2025-03-07_14-05-10.000.jpg");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(PhotoFileName(t), "2025-03-07_06-05-09.042.jpg");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The whole road with the server link: a photo taken before the first login
// waits, and the catch-up after the login brings it up; the MCU's request
// reaches the camera through the session's photo loop.
class PhotoSessionTest : public SessionTest {
 protected:
  ftpproxy::VsftpdBox box_;
  FakeCamera camera_;
  rt::Chan<bool> requests_{1};
  // Set before the session starts; the pipeline outlives it (TearDown ends it first).
  MQTTReporter* session_ = nullptr;
  std::unique_ptr<PhotoPipeline> photos_;
};

TEST_F(PhotoSessionTest, PhotoBeforeTheFirstLoginIsCaughtUpAfterIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a vsftpd of its own";
  ASSERT_TRUE(box_.Running()) << box_.Error();
  std::string camDir = dir_ + "/cam_img";
  std::filesystem::create_directories(camDir);
  PhotoDeps d;
  d.takePhoto = camera_.Fn();
  d.setCamState = [](uint8_t) {};
  d.ftpServer = [this] {
    return ServerEndpoint{box_.Address(), ftpproxy::VsftpdBox::kUser,
                          ftpproxy::VsftpdBox::kPassword};
  };
  // Looks the session up at each call, so the pipeline can be built first. Until session_ is set
  // the DUI is empty and an upload is refused.
  d.dui = [this] { return session_ ? session_->DUI() : std::string(); };
  d.requests = requests_;
  d.camImgDir = camDir;
  d.uploadTimeout = 20s;
  photos_ = std::make_unique<PhotoPipeline>(d);

  auto early = photos_->TakePhotoAndUpToFtp(rt::Context());
  // The capture itself succeeds and the upload fails for want of a DUI, so the file stays for the
  // catch-up.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "无效DUI");
  std::string local = camera_.Paths().at(0);
  ASSERT_TRUE(std::filesystem::exists(local));

  StartStandIn();
  // The reporter is constructed directly below, so the server settings are loaded here before it
  // starts.
  ASSERT_TRUE(loadCfgServers(dir_ + "/config.ini"));
  Collaborators c = Deps();
  c.photos = photos_.get();
  reporter_ = std::make_unique<MQTTReporter>(dir_, "", c);
  session_ = reporter_.get();
  reporter_->Start();
  ASSERT_TRUE(WaitLogin());
  std::string dui = reporter_->DUI();
  ASSERT_TRUE(log_.WaitFor("[Reporter] 拍照补录上传任务结束, 本次共上传1张照片", 20s));
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_EQ(box_.Get(dui + "/" + BaseName(local)).size(), 40000u);

  // Goes through the shared queue to the session's photo loop. The early photo was the first
  // capture, so this one is the second.
  requests_.PutDropOldest(true);
  ASSERT_TRUE(log_.WaitFor("[Reporter] 照片文件上传成功, 用时: ", 20s));
  ASSERT_EQ(camera_.Paths().size(), 2u);
  EXPECT_TRUE(box_.Exists(dui + "/" + BaseName(camera_.Paths()[1])));
}

}  // namespace
}  // namespace reporter::testing
