#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "ftp_fixture.h"
#include "reporter/ftp_session.h"

namespace reporter::testing {
namespace {

// Common tail of the completion line; the tests put the upload or download word in front of it.
const std::string kDone = "进度: 100.00%";

TEST(FtpPieces, BaseNameSizeReplyAndPaths) {
  struct {
    const char* path;
    const char* base;
  } names[] = {{"a/b/c.jpg", "c.jpg"}, {"c.jpg", "c.jpg"}, {"dir/", "dir"}, {"", "."},
               {"///", "/"},           {"/x", "x"},        {"a/..", ".."}};
  // Trailing slashes are dropped before the last part is taken, so "dir/" gives "dir". An empty
  // path gives "." and a path of slashes alone gives "/".
  for (const auto& n : names) EXPECT_EQ(BaseName(n.path), n.base) << n.path;

  struct {
    const char* reply;
    int64_t size;  // -1: an error
  } replies[] = {{"213 300000", 300000},
                 {"213 0", 0},
                 {"213 12 ", 12},
                 {"550 Could not get file size.", -1},
                 {"213 99999999999999999999999", -1},
                 {"213 -5", -1},
                 {"213 12abc", -1},
                 {"213 ", -1},
                 {"garbage", -1}};
  // After the code 213 a trailing blank is tolerated, but a sign, letters, a missing number or one
  // too large for 64 bits makes the reply an error. Zero is a valid size and must not be mistaken
  // for failure.
  for (const auto& r : replies) {
    auto got = ParseSizeReply(r.reply);
    if (r.size < 0) {
      EXPECT_FALSE(got) << r.reply;
    } else {
      ASSERT_TRUE(got) << r.reply;
      EXPECT_EQ(*got, r.size);
    }
  }

  EXPECT_TRUE(CheckFtpPath("20250307000042/a b.jpg"));
  EXPECT_FALSE(CheckFtpPath("x\r\nDELE y"));
  // The explicit length keeps the embedded NUL, which a plain C string would end at.
  EXPECT_FALSE(CheckFtpPath(std::string("x\0y", 3)));
}

TEST(FtpPieces, BusySetAndProgressLines) {
  // The call returns a release function and a success flag. The name stays busy until that
  // function is called, so a second try in between fails and one after it succeeds.
  auto [release, ok] = tryLockFile("/cam/a.jpg");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(tryLockFile("/cam/a.jpg").second);
  EXPECT_TRUE(tryLockFile("/cam/b.jpg").first) << "other names are free";
  release();
  auto again = tryLockFile("/cam/a.jpg");
  EXPECT_TRUE(again.second);
  again.first();

  // A reader that has reached 3000 of 8000 bytes and then stalls.
  LogRecorder log;
  rt::TaskGroup group;
  auto ctx = rt::Context::WithCancel(rt::Context());
  std::string data(8000, 'x');
  // Matches the start offset given to the reader below: 3000 of 8000 is 37.50%, with 5000 bytes
  // left.
  size_t at = 3000;
  auto reader = newProgressReader(
      [&](char* buf, size_t len) -> rt::Result<size_t> {
        size_t n = std::min(len, data.size() - at);
        std::memcpy(buf, data.data() + at, n);
        at += n;
        return n;
      },
      "/cam/a.jpg", 8000, 3000, "上传", ctx, group, std::chrono::milliseconds(20));
  // Nothing has been read yet, so these lines can come only from the periodic logger, not from
  // Read.
  EXPECT_TRUE(
      log.WaitFor("[Reporter] 文件\"/cam/a.jpg\"上传进度: 37.50%, 剩余: 5000字节, "
                  "总大小: 8000字节",
                  5s, 2));
  char buf[4096];
  // 3000 + 2000 = 5000 transferred, which the next periodic line must show as 62.50%.
  ASSERT_EQ(*reader->Read(buf, 2000), 2000u);
  EXPECT_EQ(reader->Transferred(), 5000);
  EXPECT_TRUE(log.WaitFor("上传进度: 62.50%, 剩余: 3000字节", 5s));
  // The buffer takes the remaining 3000 bytes in one read; the next read returns 0 and ends the
  // loop.
  while (*reader->Read(buf, sizeof buf) > 0) {
  }
  // Reads past the end once more, to show that a repeated end of data adds no second completion
  // line.
  ASSERT_EQ(*reader->Read(buf, sizeof buf), 0u);
  // The end of data gives one completion line, however often it is read, and
  // the logger stops at its next tick.
  group.Wait();
  EXPECT_EQ(
      log.Count("[Reporter] 文件\"/cam/a.jpg\"上传进度: 100.00%, 剩余: 0字节, 总大小: 8000字节"),
      1);
}

TEST_F(FtpTest, UploadAndDownloadAreByteIdentical) {
  // An odd length, so the last block is a partial one for any even buffer size.
  std::string data = RandomBytes(3 * 1024 * 1024 + 17, 1);
  std::string local = dir_ + "/cam/2025-03-07_14-05-09.042.jpg";
  WriteFile(local, data);
  auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, Params());
  ASSERT_TRUE(up) << up.error().Message();
  // The remote name is the DUI as directory plus the base name of the local path; the local
  // directory is not carried over.
  EXPECT_EQ(*up, std::string(kFtpDui) + "/2025-03-07_14-05-09.042.jpg");
  EXPECT_TRUE(box_.Get(*up) == data);
  EXPECT_EQ(log_.Count("文件\"" + local + "\"上传" + kDone + ", 剩余: 0字节"), 1);

  // The directory exists by now; MKD's refusal changes nothing.
  WriteFile(dir_ + "/cam/second.jpg", "second");
  ASSERT_TRUE(uploadFileToFtp(rt::Context(), dir_ + "/cam/second.jpg", ViaProxy(), 60s, Params()));
  EXPECT_EQ(box_.Get(std::string(kFtpDui) + "/second.jpg"), "second");

  auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), *up, 60s, Params());
  ASSERT_TRUE(down) << down.error().Message();
  // The download goes into varDir under the base name, without the server's directory.
  EXPECT_EQ(*down, dir_ + "/var/2025-03-07_14-05-09.042.jpg");
  EXPECT_TRUE(ReadFile(*down) == data);
  EXPECT_EQ(log_.Count("文件\"" + *up + "\"下载" + kDone), 1);

  // One connection per attempt, which ends with QUIT.
  auto cmds = proxy_.Commands();
  // Two uploads and one download make three logins.
  EXPECT_EQ(CountPrefix(cmds, "USER"), 3);
  EXPECT_TRUE(
      Eventually([&] { return CountPrefix(proxy_.Commands(), "QUIT") == 3; }, kTransferWait));
}

TEST_F(FtpTest, SecondTransferOfABusyFileIsRefusedAtOnce) {
  std::string data = RandomBytes(200000, 2);
  std::string local = dir_ + "/busy.jpg";
  WriteFile(local, data);
  box_.Put("pkg/app.tar.gz", data);
  Fault("delay STOR 1500");
  Fault("delay RETR 1500");
  // The delayed replies must not count as lost ones, however loaded the machine.
  FtpParams slow = Params();
  slow.timings.replyTimeout = std::chrono::seconds(15);
  auto first = std::async(std::launch::async, [&] {
    return uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, slow);
  });
  auto firstDown = std::async(std::launch::async, [&] {
    return downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/app.tar.gz", 60s, slow);
  });
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = proxy_.Commands();
        return CountPrefix(c, "STOR") == 1 && CountPrefix(c, "RETR") == 1;
      },
      kTransferWait));
  auto second = uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, Params());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "文件\"" + local + "\"正在使用中");
  auto secondDown = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/app.tar.gz", 60s, Params());
  ASSERT_FALSE(secondDown);
  EXPECT_EQ(secondDown.error().Message(), "文件\"pkg/app.tar.gz\"正在使用中");
  // Another remote file of the same name would write the same local file.
  box_.Put("other/app.tar.gz", "other");
  auto sameName = downloadFileFromFtp(rt::Context(), ViaProxy(), "other/app.tar.gz", 60s, Params());
  ASSERT_FALSE(sameName);
  EXPECT_EQ(sameName.error().Message(), "文件\"" + Params().varDir + "/app.tar.gz\"正在使用中");

  auto r = first.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(box_.Get(*r) == data);
  auto d = firstDown.get();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(ReadFile(*d) == data);
  EXPECT_EQ(CountPrefix(proxy_.Commands(), "STOR"), 1) << "the refused call sent nothing";
}

// What the upload sends depends on what the server already has.
TEST_F(FtpTest, UploadResumesFromTheServersLength) {
  const std::string data = RandomBytes(100000, 3);
  struct Case {
    const char* name;
    std::string remote;       // the server's copy before the upload
    std::string wantCommand;  // the transfer command with what precedes it
    int64_t wantSent;
  } cases[] = {
      {"whole", data, "REST 100000", 0},
      {"partial", data.substr(0, 37500), "REST 37500", 62500},
      {"longer", data + "tail", "", 100000},
      {"different", RandomBytes(100001, 4), "", 100000},
  };
  // The server's length alone picks the case. With 37500 of 100000 bytes present, the upload sends
  // REST 37500 and then 62500 bytes. A full copy still gets a STOR, with REST 100000 and no data.
  // The last two copies are longer than the local file (100004 and 100001 bytes), so the upload
  // starts over without REST.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string local = dir_ + "/" + c.name + ".jpg";
    std::string remote = std::string(kFtpDui) + "/" + c.name + ".jpg";
    WriteFile(local, data);
    ASSERT_TRUE(box_.Put(remote, c.remote));
    size_t from = proxy_.Commands().size();
    size_t dataFrom = proxy_.DataConnections().size();
    int doneBefore = log_.Count(local + "\"上传" + kDone);
    auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, Params());
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(*up, remote);
    EXPECT_TRUE(box_.Get(remote) == data);
    auto cmds = CommandsFrom(from);
    auto stor = std::find(cmds.begin(), cmds.end(), "STOR " + remote);
    ASSERT_NE(stor, cmds.end());
    if (c.wantCommand.empty()) {
      EXPECT_EQ(CountPrefix(cmds, "REST"), 0);
    } else {
      // REST applies to the transfer command that follows it, so its position matters and not just
      // its presence.
      EXPECT_EQ(*(stor - 1), c.wantCommand) << "REST right before STOR";
    }
    auto conns = proxy_.DataConnections();
    // Exactly one new data connection also shows that the case needed no retry.
    ASSERT_EQ(conns.size(), dataFrom + 1);
    EXPECT_EQ(conns.back().toServer, c.wantSent);
    EXPECT_EQ(log_.Count(local + "\"上传" + kDone) - doneBefore, 1);
  }
}

TEST_F(FtpTest, RefusedLoginOrConnectionIsFinal) {
  std::string local = dir_ + "/a.jpg";
  WriteFile(local, "photo");
  // Only the password differs, so the server is reachable and it is the login that fails.
  ServerEndpoint wrong = ViaProxy();
  wrong.Password = "not the password";
  auto t0 = std::chrono::steady_clock::now();
  auto up = uploadFileToFtp(rt::Context(), local, wrong, 60s, Params());
  ASSERT_FALSE(up);
  EXPECT_EQ(CountPrefix(proxy_.Commands(), "USER"), 1) << "one attempt, no retry";
  auto down = downloadFileFromFtp(rt::Context(), wrong, "x.bin", 60s, Params());
  ASSERT_FALSE(down);
  // The count includes the upload's login, so 2 means one attempt for each call.
  EXPECT_EQ(CountPrefix(proxy_.Commands(), "USER"), 2);

  // Nobody listens on the proxy's port once it is stopped.
  ServerEndpoint closed = ViaProxy();
  // The endpoint had to be taken before this, while the proxy still had its port.
  proxy_.Stop();
  ASSERT_FALSE(uploadFileToFtp(rt::Context(), local, closed, 60s, Params()));
  // The clock covers all three failing calls. Each could run for 60 s if it retried, so finishing
  // within 30 s shows that the refusals ended them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "no retries until the time-out";
  EXPECT_EQ(ReadFile(local), "photo");
}

TEST_F(FtpTest, UploadCutAtRandomOffsetsCompletesByResuming) {
  const size_t kSize = 256 * 1024;
  std::mt19937 gen(20250307);
  // The range leaves out 0 and the full size, so a cut always falls inside the file. The fixed
  // seed makes a failing offset repeatable with the same standard library.
  std::uniform_int_distribution<int64_t> offset(1, kSize - 1);
  for (int i = 0; i < 20; ++i) {
    std::string data = RandomBytes(kSize, static_cast<uint32_t>(100 + i));
    std::string local = dir_ + "/cut" + std::to_string(i) + ".jpg";
    WriteFile(local, data);
    int64_t at = offset(gen);
    SCOPED_TRACE("cut at " + std::to_string(at));
    Fault("cut " + std::to_string(at));
    size_t dataFrom = proxy_.DataConnections().size();
    auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, Params());
    ASSERT_TRUE(up) << up.error().Message();
    ASSERT_TRUE(box_.Get(*up) == data);
    // Only what the server had not kept was sent again. The proxy files a data
    // connection once it has relayed its end, which may come after the reply.
    ASSERT_TRUE(
        Eventually([&] { return proxy_.DataConnections().size() >= dataFrom + 2; }, kTransferWait));
    auto conns = proxy_.DataConnections();
    EXPECT_EQ(conns[dataFrom].fault, "cut");
    int64_t sent = 0;
    for (size_t k = dataFrom; k < conns.size(); ++k) sent += conns[k].toServer;
    // The cut connection carries at most `at` bytes and the rest at most the whole file. For a cut
    // at 1000 the limit is 262144 + 1000 = 263144, reached only if the server kept nothing.
    EXPECT_LE(sent, static_cast<int64_t>(kSize) + at);
  }
}

// A data connection closed in good order looks like a finished upload to the
// server; the upload must not take it for one.
TEST_F(FtpTest, UploadCutCleanlyIsCheckedAndCompleted) {
  // Small enough for the client to have handed all of it to its socket when
  // the proxy closes, so that the client sees no error of its own.
  std::string data = RandomBytes(60000, 5);
  std::string local = dir_ + "/trunc.jpg";
  WriteFile(local, data);
  // The server is left with 20000 bytes and no sign of trouble. Only a comparison of its size with
  // the local one reveals the gap, which is why a second STOR with REST 20000 is expected below.
  Fault("trunc 20000");
  auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, Params());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(box_.Get(*up) == data);
  auto cmds = proxy_.Commands();
  EXPECT_EQ(CountPrefix(cmds, "STOR"), 2);
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "REST 20000"), cmds.end());
}

// On a slow uplink the last bytes wait in our socket's send queue for seconds
// after they were handed over; the reply wait counts from when they had left,
// so the server's late 226 is no time-out and one attempt does it.
TEST_F(FtpTest, ReplyWaitStartsWhenTheDataHasLeft) {
  std::string data = RandomBytes(200000, 21);
  std::string local = dir_ + "/slowlink.jpg";
  WriteFile(local, data);
  Fault("slow 40000");  // 5 s for the file, the reply wait is 1 s
  auto t0 = std::chrono::steady_clock::now();
  auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, FastFtpParams(dir_, 1s));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s) << "the link was slow";
  EXPECT_TRUE(box_.Get(*up) == data);
  EXPECT_EQ(CountPrefix(proxy_.Commands(), "STOR"), 1) << "one attempt";
  EXPECT_EQ(log_.Count("[Reporter] FTP attempt "), 0);
}

TEST_F(FtpTest, ZeroByteFileLogsNoPeriodicLine) {
  std::string local = dir_ + "/empty.jpg";
  WriteFile(local, "");
  // The server's answer to STOR comes late, so that ticks fall into the transfer.
  Fault("delay STOR 500");
  auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, Params());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(box_.Exists(*up));
  EXPECT_EQ(box_.Get(*up), "");
  // The 500 ms delay spans several 100 ms ticks, yet only the completion line may appear: with a
  // total of 0 there is no percentage to report on the way.
  EXPECT_EQ(log_.Count("上传进度: "), 1);
  EXPECT_EQ(log_.Count("文件\"" + local + "\"上传" + kDone + ", 剩余: 0字节, 总大小: 0字节"), 1);
}

TEST_F(FtpTest, ProgressLinesWhileTheTransferRuns) {
  std::string data = RandomBytes(8000, 6);
  std::string local = dir_ + "/slow.jpg";
  WriteFile(local, data);
  ASSERT_TRUE(box_.Put(std::string(kFtpDui) + "/slow.jpg", data.substr(0, 3000)));
  // With a 100 ms period, 600 ms leaves room for several ticks at the resume offset. The test asks
  // for only two, to allow for a loaded machine.
  Fault("delay STOR 600");
  ASSERT_TRUE(uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, Params()));
  EXPECT_GE(log_.Count("[Reporter] 文件\"" + local +
                       "\"上传进度: 37.50%, 剩余: 5000字节, 总大小: 8000字节"),
            2);
  EXPECT_EQ(log_.Count(kDone), 1);
}

TEST_F(FtpTest, DownloadResumeRules) {
  const std::string server = RandomBytes(150000, 7);
  struct Case {
    const char* name;
    std::string local;  // the local file before the download
    bool retrieves;
    int64_t wantReceived;
  } cases[] = {
      {"none", "", true, 150000},
      {"partial", server.substr(0, 50000), true, 100000},
      {"complete", server, false, 0},
      // Longer than the server's: start over, and the stale tail goes.
      {"longer", server + RandomBytes(5000, 8), true, 150000},
      {"differentLonger", RandomBytes(200000, 9), true, 150000},
  };
  // A shorter local file is continued: with 50000 of 150000 bytes present, 100000 are received. A
  // file of equal length needs no RETR at all, unlike the upload, which still sends STOR. A longer
  // one is fetched from the start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string remote = std::string("pkg/") + c.name + ".tar.gz";
    ASSERT_TRUE(box_.Put(remote, server));
    std::string local = dir_ + "/var/" + c.name + ".tar.gz";
    // An empty string stands for no local file, so nothing is created.
    if (!c.local.empty()) WriteFile(local, c.local);
    size_t from = proxy_.Commands().size();
    size_t dataFrom = proxy_.DataConnections().size();
    auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), remote, 60s, Params());
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_EQ(*down, local);
    EXPECT_TRUE(ReadFile(local) == server);
    auto cmds = CommandsFrom(from);
    EXPECT_EQ(CountPrefix(cmds, "RETR"), c.retrieves ? 1 : 0);
    // Summing instead of taking the last connection also covers the complete case, where no data
    // connection is opened and the sum stays 0.
    int64_t received = 0;
    auto conns = proxy_.DataConnections();
    for (size_t k = dataFrom; k < conns.size(); ++k) received += conns[k].toClient;
    EXPECT_EQ(received, c.wantReceived);
  }
}

// A download that notes its request resumes only what that request wrote and
// synced: a full-length file of zeros (a power cut), another request's file or
// one for another server size is fetched whole.
TEST_F(FtpTest, AnOwnedDownloadResumesOnlyItsOwnSyncedBytes) {
  const std::string server = RandomBytes(150000, 11);
  const std::string me = "192.0.2.1:21/pkg/app.tar.gz md5=abc";
  struct Case {
    const char* name;
    std::string local;  // the local file before the download
    std::string note;   // the owner file before it (empty: none)
    int64_t wantReceived;
  } cases[] = {
      {"zeros of full length, no note", std::string(150000, '\0'), "", 150000},
      {"a stale copy of another request", server.substr(0, 149999) + "x",
       "request=192.0.2.1:21/pkg/app.tar.gz md5=def\nsize=150000\nsynced=150000\n", 150000},
      {"this request, half synced, zeros behind",
       server.substr(0, 50000) + std::string(100000, '\0'),
       "request=" + me + "\nsize=150000\nsynced=50000\n", 100000},
      {"this request, for another size", server.substr(0, 50000),
       "request=" + me + "\nsize=160000\nsynced=50000\n", 150000},
      {"a note that makes no sense", server.substr(0, 50000),
       "request=" + me + "\nsize=150000\nsynced=999999\n", 150000},
  };
  ASSERT_TRUE(box_.Put("pkg/app.tar.gz", server));
  FtpParams p = Params();
  p.owner = me;
  p.ownerFile = dir_ + "/var/app.note";
  const std::string local = dir_ + "/var/app.tar.gz";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(local, c.local);
    std::filesystem::remove(p.ownerFile);
    if (!c.note.empty()) WriteFile(p.ownerFile, c.note);
    size_t dataFrom = proxy_.DataConnections().size();
    auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/app.tar.gz", 60s, p);
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_TRUE(ReadFile(local) == server);
    int64_t received = 0;
    auto conns = proxy_.DataConnections();
    for (size_t k = dataFrom; k < conns.size(); ++k) received += conns[k].toClient;
    EXPECT_EQ(received, c.wantReceived);
    EXPECT_EQ(ReadFile(p.ownerFile), "request=" + me + "\nsize=150000\nsynced=150000\n");
  }
  // A call that fails leaves what it received synced and noted for the next one.
  std::filesystem::remove(local);
  std::filesystem::remove(p.ownerFile);
  Fault("always trunc 60000");
  auto cut = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/app.tar.gz", 1s, p);
  ASSERT_FALSE(cut);
  Fault("clear");
  EXPECT_EQ(ReadFile(p.ownerFile), "request=" + me + "\nsize=150000\nsynced=60000\n");
  size_t dataFrom = proxy_.DataConnections().size();
  ASSERT_TRUE(downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/app.tar.gz", 60s, p));
  EXPECT_TRUE(ReadFile(local) == server);
  EXPECT_EQ(proxy_.DataConnections().back().toClient, 90000);
  EXPECT_EQ(proxy_.DataConnections().size(), dataFrom + 1);
  // A call that writes nothing (its log-in fails) notes no more than it found.
  const std::string half = "request=" + me + "\nsize=150000\nsynced=50000\n";
  WriteFile(local, server.substr(0, 50000) + std::string(100000, '\0'));
  WriteFile(p.ownerFile, half);
  ServerEndpoint wrong = ViaProxy();
  wrong.Password = "wrong";
  EXPECT_FALSE(downloadFileFromFtp(rt::Context(), wrong, "pkg/app.tar.gz", 60s, p));
  EXPECT_EQ(ReadFile(p.ownerFile), half);
}

// A server whose SIZE is smaller than what it sends: the call ends at once,
// nothing past the announced size is written, the partial goes, and the
// message carries no negative figure.
TEST_F(FtpTest, ADownloadLargerThanItsSizeEndsAtOnceAndLeavesNothing) {
  ASSERT_TRUE(box_.Put("pkg/liar.bin", RandomBytes(3 << 20, 12)));
  size_t from = proxy_.Commands().size();
  Fault("answer SIZE 213 1000");  // the station's own SIZE; the transfer's reply tells the truth
  auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/liar.bin", 60s, Params());
  Fault("clear");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(),
            "文件\"pkg/liar.bin\": the server sends more than the 1000 bytes its SIZE announced");
  EXPECT_EQ(CountPrefix(CommandsFrom(from), "RETR"), 1) << "no retry";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/var/liar.bin"));
  // Every SIZE says 1000: the transfer stops there, once, and the checksum decides.
  from = proxy_.Commands().size();
  Fault("always answer SIZE 213 1000");
  down = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/liar.bin", 60s, Params());
  Fault("clear");
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(std::filesystem::file_size(*down), 1000u);
  EXPECT_EQ(CountPrefix(CommandsFrom(from), "RETR"), 1);
}

TEST_F(FtpTest, DownloadCutAtOffsetsCompletesByResuming) {
  const std::string server = RandomBytes(400000, 10);
  ASSERT_TRUE(box_.Put("pkg/cut.bin", server));
  // The offsets reach from just after the first byte to one byte before the end of the 400000.
  for (int64_t at : {1, 65536, 250000, 399999}) {
    SCOPED_TRACE(at);
    // Without this the finished file of the previous round would be found complete, no RETR would
    // be sent and the fault would never be met.
    std::filesystem::remove(dir_ + "/var/cut.bin");
    Fault("cut " + std::to_string(at));
    auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/cut.bin", 60s, Params());
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_TRUE(ReadFile(*down) == server);
  }
  // A clean close after 1000 bytes looks like the normal end of a download, so the client has to
  // check the length it received.
  Fault("trunc 1000");
  std::filesystem::remove(dir_ + "/var/cut.bin");
  auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/cut.bin", 60s, Params());
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_TRUE(ReadFile(*down) == server);
}

// An attempt whose data stream ended short says QUIT on its connection before
// the next attempt logs in.
TEST_F(FtpTest, AttemptAfterAShortDownloadFollowsAQuit) {
  ASSERT_TRUE(box_.Put("pkg/short.bin", RandomBytes(300000, 12)));
  for (const char* fault : {"cut 100000", "trunc 1000"}) {
    SCOPED_TRACE(fault);
    std::filesystem::remove(dir_ + "/var/short.bin");
    const size_t from = proxy_.Commands().size();
    Fault(fault);
    ASSERT_TRUE(downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/short.bin", 60s, Params()));
    auto cmds = CommandsFrom(from);
    ASSERT_GE(CountPrefix(cmds, "USER"), 2) << "the fault did not make a second attempt";
    int users = 0, quits = 0;
    for (const auto& c : cmds) {
      if (c.rfind("USER", 0) == 0) {
        EXPECT_EQ(quits, users) << "USER number " << users + 1 << " without a QUIT before it:\n"
                                << ::testing::PrintToString(cmds);
        ++users;
      }
      quits += c.rfind("QUIT", 0) == 0;
    }
  }
}

TEST_F(FtpTest, MissingServerFileEndsTheDownloadAtOnce) {
  auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/none.tar.gz", 60s, Params());
  ASSERT_FALSE(down);
  EXPECT_EQ(CountPrefix(proxy_.Commands(), "USER"), 1);
  EXPECT_NE(down.error().Message().find("550"), std::string::npos) << down.error().Message();
  EXPECT_FALSE(std::filesystem::exists(Params().varDir + "/none.tar.gz")) << "no empty file is left";
  // A path that would smuggle in a command of its own is refused before anything is sent.
  size_t from = proxy_.Commands().size();
  EXPECT_FALSE(downloadFileFromFtp(rt::Context(), ViaProxy(), "x\r\nDELE y", 60s, Params()));
  for (const auto& c : CommandsFrom(from)) EXPECT_EQ(c.find("DELE"), std::string::npos);
}

TEST_F(FtpTest, ADownloadThatCannotFitEndsAtOnceAndLeavesNothing) {
  box_.Put("pkg/big.bin", RandomBytes(100000, 5));
  WriteFile(Params().varDir + "/big.bin", "partial");
  FtpParams p = Params();
  // A reserve beyond any free space: the server's size cannot fit.
  p.spaceReserve = uint64_t{1} << 60;
  auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/big.bin", 60s, p);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("no space left: \"pkg/big.bin\" needs 99993 more bytes"))
      << down.error().Message();
  EXPECT_EQ(CountPrefix(proxy_.Commands(), "RETR"), 0);
  EXPECT_FALSE(std::filesystem::exists(p.varDir + "/big.bin")) << "the partial is removed";
}

TEST_F(FtpTest, RepeatedFailuresEndWithTheTimeOut) {
  std::string local = dir_ + "/kept.jpg";
  WriteFile(local, RandomBytes(50000, 11));
  Fault("always refuse");
  auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 2s, Params());
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(rt::DeadlineExceeded())) << up.error().Message();
  EXPECT_GE(CountPrefix(proxy_.Commands(), "USER"), 2) << "attempts were repeated";
  EXPECT_EQ(ReadFile(local).size(), 50000u);
  // Each failed attempt says why as it happens, not only the time-out at the end.
  EXPECT_EQ(log_.Count("[Reporter] FTP attempt 1 failed: "), 1);
  EXPECT_GE(log_.Count("[Reporter] FTP attempt "), CountPrefix(proxy_.Commands(), "USER"));
}

TEST_F(FtpTest, CancellingTheCallerStopsARunningTransfer) {
  std::string local = dir_ + "/cancel.jpg";
  WriteFile(local, RandomBytes(50000, 12));
  FtpParams p = Params();
  p.timings.replyTimeout = std::chrono::seconds(60);  // only the cancellation ends it
  Fault("hang STOR");
  auto ctx = rt::Context::WithCancel(rt::Context());
  auto up = std::async(std::launch::async,
                       [&] { return uploadFileToFtp(ctx, local, ViaProxy(), 300s, p); });
  // Cancelling before STOR was seen would test the connection phase instead of a running transfer.
  ASSERT_TRUE(
      Eventually([&] { return CountPrefix(proxy_.Commands(), "STOR") == 1; }, kTransferWait));
  auto t0 = std::chrono::steady_clock::now();
  ctx.Cancel();
  ASSERT_EQ(up.wait_for(20s), std::future_status::ready);
  // Far below both the 60 s reply wait and the 300 s time-out, so only the cancellation can
  // explain the return.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto r = up.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(rt::Canceled())) << r.error().Message();
  // The busy mark went with the call.
  EXPECT_TRUE(tryLockFile(local).second);
}

// libcurl's own wait for the reply after a transfer's data calls nothing of
// ours while it lasts; a cancellation still ends it at once.
TEST_F(FtpTest, CancellingEndsLibcurlsOwnReplyWaits) {
  struct Case {
    const char* name;
    const char* fault;
    const char* waitFor;  // the command whose reply is held
    bool upload;
  };
  const Case cases[] = {
      {"reply after a download's data", "drop RETR 226", "RETR", false},
      {"reply after an upload's data", "drop STOR 226", "STOR", true},
  };
  ASSERT_TRUE(box_.Put("held.bin", RandomBytes(300000, 13)));
  std::string local = dir_ + "/held-up.bin";
  WriteFile(local, RandomBytes(300000, 14));
  FtpParams p = Params();
  p.timings.replyTimeout = std::chrono::seconds(60);  // only the cancellation ends it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(p.varDir + "/held.bin");
    Fault("clear");
    Fault(c.fault);
    size_t before = proxy_.Commands().size();
    size_t dataBefore = proxy_.DataConnections().size();
    auto ctx = rt::Context::WithCancel(rt::Context());
    auto call = std::async(std::launch::async, [&] {
      return c.upload ? uploadFileToFtp(ctx, local, ViaProxy(), 300s, p)
                      : downloadFileFromFtp(ctx, ViaProxy(), "held.bin", 300s, p);
    });
    ASSERT_TRUE(Eventually([&] { return CountPrefix(CommandsFrom(before), c.waitFor) == 1; },
                           kTransferWait));
    // The data has gone through; the call now waits for the held reply.
    ASSERT_TRUE(
        Eventually([&] { return proxy_.DataConnections().size() > dataBefore; }, kTransferWait));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(call.wait_for(0s), std::future_status::timeout) << "the reply was not held";
    auto t0 = std::chrono::steady_clock::now();
    ctx.Cancel();
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(rt::Canceled())) << r.error().Message();
  }
}

// A server that misbehaves once: the upload fails that attempt and completes
// with the next one, within its time-out.
TEST_F(FtpTest, BadRepliesAreRetried) {
  const char* faults[] = {
      "garbage STOR",
      "hang STOR",
      "close STOR",
      "drop STOR",
      "answer STOR 451 Local error",
      "garbage SIZE",
      "answer SIZE 213 99999999999999999999999",
      "answer SIZE 213 5000000000",
      "delay * 300",
      "answer EPSV 500 no",
      "refuse",
  };
  std::string data = RandomBytes(120000, 13);
  int i = 0;
  // Faults that leave the client waiting cost one reply time-out of 2 s, well within the 30 s
  // allowed. The two SIZE answers differ: the first overflows 64 bits and cannot be parsed, while
  // 5000000000 parses but does not fit a 120000-byte file.
  for (const char* f : faults) {
    SCOPED_TRACE(f);
    // A new name for each fault means that the server holds no copy from an earlier round to
    // resume from.
    std::string local = dir_ + "/bad" + std::to_string(i++) + ".jpg";
    WriteFile(local, data);
    // Drops a fault that the previous round may have left armed, so that rounds do not mix.
    Fault("clear");
    Fault(f);
    auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 30s, Params());
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_TRUE(box_.Get(*up) == data);
  }
  const char* downFaults[] = {"garbage RETR", "hang RETR", "close RETR", "drop RETR",
                              "answer RETR 451 Local error"};
  ASSERT_TRUE(box_.Put("pkg/bad.bin", data));
  for (const char* f : downFaults) {
    SCOPED_TRACE(f);
    // The remote file is shared by all rounds, so the local copy must go or the next download
    // would have nothing to fetch.
    std::filesystem::remove(dir_ + "/var/bad.bin");
    Fault("clear");
    Fault(f);
    auto down = downloadFileFromFtp(rt::Context(), ViaProxy(), "pkg/bad.bin", 30s, Params());
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_TRUE(ReadFile(*down) == data);
  }
}

TEST_F(FtpTest, EmptyDuiAndMissingLocalFile) {
  FtpParams p = Params();
  p.dui.clear();
  std::string local = dir_ + "/x.jpg";
  WriteFile(local, "x");
  auto up = uploadFileToFtp(rt::Context(), local, ViaProxy(), 60s, p);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "无效DUI");
  auto missing = uploadFileToFtp(rt::Context(), dir_ + "/none.jpg", ViaProxy(), 60s, Params());
  ASSERT_FALSE(missing);
  // Covers both calls: the empty DUI and the missing file are detected before a connection sends
  // any command.
  EXPECT_TRUE(proxy_.Commands().empty()) << "nothing reached the server";
}

}  // namespace
}  // namespace reporter::testing
