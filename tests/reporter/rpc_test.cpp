// Remote calls against fake collaborators: decoding, every method, the error
// table, the upgrade with real packages unpacked by the real tar.
#include "reporter/rpc.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "archive_fixture.h"
#include "baseapp/ver.h"
#include "reporter/upgrade_pkg.h"
#include "reporter/upgrade_state.h"
#include "support/eventually.h"
#include "session_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace reporter::testing {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ParseError() {
  return R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})";
}
std::string Failure(int code, const std::string& message, int id) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("},"id":)" + std::to_string(id) + "}";
}
std::string Success(const std::string& result, int id) {
  return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":)" + std::to_string(id) + "}";
}

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = root_ + "/station";
    var_ = base_ + "/var";
    outside_ = root_ + "/outside";
    fs::create_directories(var_);
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/secret") << "outside";
    std::ofstream(base_ + "/fieldrtu") << "old program";

    deps_.run = [this](const std::vector<std::string>& argv, const rt::Context&) {
      {
        std::lock_guard lk(mu_);
        commands_.push_back(argv);
      }
      if (argv.at(0) == "reboot") return rebootResult_;
      return rt::Exec(argv);  // tar, for real
    };
    deps_.takePhoto = [this](const rt::Context&) -> rt::Result<std::string> {
      if (photoError_) return rt::Fail(*photoError_);
      return std::string("12345678901234/20240101120000.jpg");
    };
    deps_.download = [this](const rt::Context&, const ServerEndpoint& server,
                            const std::string& remotePath, std::chrono::seconds timeout,
                            const std::string& request) -> rt::Result<std::string> {
      {
        std::lock_guard lk(mu_);
        gotServer_ = server;
        gotPath_ = remotePath;
        gotTimeout_ = timeout;
        gotRequest_ = request;
      }
      if (downloadGate_) downloadGate_(remotePath);
      if (package_.empty()) return rt::Fail("550 Failed to open file.");
      std::string local = var_ + "/" + fs::path(remotePath).filename().string();
      fs::copy_file(package_, local, fs::copy_options::overwrite_existing);
      return local;
    };
    deps_.position = [this]() -> rt::Result<std::pair<std::string, std::string>> {
      if (lat_.empty()) return rt::Fail("未定位, 请稍后");
      return std::make_pair(lat_, lon_);
    };
    deps_.mcuParams = [] {
      mcu_ctrl_board::Config cfg;
      cfg.Version = "1.0.0.3";
      cfg.StartHour = 6;
      cfg.EndHour = 20;
      return cfg;
    };
    deps_.saveMcuParams = [this](const mcu_ctrl_board::Config& cfg) -> rt::Status {
      if (saveError_) return rt::Fail(*saveError_);
      std::lock_guard lk(mu_);
      saved_.push_back(cfg);
      return rt::Ok();
    };
    deps_.requestEnvData = [this]() -> rt::Status {
      if (envError_) return rt::Fail(*envError_);
      return rt::Ok();
    };
    deps_.setMaintenance = [this](uint8_t v) {
      std::lock_guard lk(mu_);
      maintenance_.push_back(v);
    };
    deps_.baseDir = base_;
    deps_.varDir = var_;

    session_.publish = [this](const std::string& answer) -> rt::Status {
      std::lock_guard lk(mu_);
      answers_.push_back(answer);
      return rt::Ok();
    };
    session_.startReportMCUParams = [this](const mcu_ctrl_board::Config& cfg) {
      std::lock_guard lk(mu_);
      reports_.push_back(cfg);
    };
  }

  /// Runs one request and returns its one answer.
  std::string Call(const std::string& payload) {
    size_t before = Answers().size();
    execRequest(payload, deps_, session_);
    auto answers = Answers();
    EXPECT_EQ(answers.size(), before + 1) << "exactly one answer for " << payload.substr(0, 80);
    return answers.size() > before ? answers.back() : "";
  }
  std::vector<std::string> Answers() {
    std::lock_guard lk(mu_);
    return answers_;
  }

  std::string UpgradeRequest(const std::string& url, const std::string& md5, int id = 9) {
    return R"({"jsonrpc":"2.0","method":"upgradeApp","params":{"url":")" + url +
           R"(","md5":")" + md5 + R"("},"id":)" + std::to_string(id) + "}";
  }
  /// Puts `members` on the fake server and asks for them with the right checksum.
  std::string UpgradeWith(const std::vector<Member>& members) {
    package_ = root_ + "/served.tar.gz";
    WriteTarGz(package_, members);
    return Call(UpgradeRequest("ftp://stationftp:ftppass@192.168.77.1/pkg/fieldrtu.tar.gz",
                               *fileMD5(package_)));
  }

  testsupport::TempDir tmp_{"fieldrtu-rpc"};
  std::string root_ = tmp_.Path(), base_, var_, outside_;
  RpcCollaborators deps_;
  RpcSession session_;
  LogRecorder log_;

  std::mutex mu_;
  std::vector<std::string> answers_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<mcu_ctrl_board::Config> saved_, reports_;
  std::vector<int> maintenance_;

  rt::ExecResult rebootResult_{std::nullopt, 0, "", ""};
  std::optional<std::string> photoError_, saveError_, envError_;
  std::string lat_, lon_;
  std::string package_;
  ServerEndpoint gotServer_;
  std::string gotPath_;
  std::chrono::seconds gotTimeout_{0};
  std::function<void(const std::string&)> downloadGate_;
  std::string gotRequest_;
};

std::string FakeProgram(const char* path) { return ReadFile(path); }

TEST_F(RpcTest, RequestsThatCannotBeDecodedOrNamedGetTheirFixedAnswer) {
  struct Case {
    const char* name;
    std::string payload;
    std::string answer;
  };
  const Case cases[] = {
      {"not JSON", "reboot now", ParseError()},
      {"empty", "", ParseError()},
      {"array", R"([{"method":"reboot","id":1}])", ParseError()},
      {"id as text", R"({"jsonrpc":"2.0","method":"reboot","id":"1"})", ParseError()},
      {"id beyond 64 bits", R"({"method":"reboot","id":123456789012345678901234567890})",
       ParseError()},
      {"fractional id", R"({"method":"reboot","id":1.5})", ParseError()},
      {"method as number", R"({"method":7,"id":1})", ParseError()},
      {"nested junk", std::string(5000, '[') + std::string(5000, ']'), ParseError()},
      {"trailing text", R"({"method":"reboot","id":1} x)", ParseError()},
      {"capital R", R"({"jsonrpc":"2.0","method":"Reboot","id":5})",
       Failure(-32601, "Method not found", 5)},
      {"no method", R"({"jsonrpc":"2.0","id":6})", Failure(-32601, "Method not found", 6)},
      {"null", "null", Failure(-32601, "Method not found", 0)},
      {"negative id", R"({"method":"nope","id":-3})", Failure(-32601, "Method not found", -3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.payload), c.answer);
  }
  std::lock_guard lk(mu_);
  EXPECT_TRUE(commands_.empty()) << "nothing was run";
}

TEST_F(RpcTest, EachMethodAnswersWithItsResult) {
  lat_ = "31.123456";
  lon_ = "121.654321";
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      // Member names match without regard to case; unknown members are ignored.
      {R"({"JSONRPC":"2.0","Method":"getLocation","ID":11,"extra":[1,{"a":null}]})",
       Success(R"({"lat":"31.123456","lon":"121.654321"})", 11)},
      {R"({"jsonrpc":"2.0","method":"takephoto","params":{"ignored":true},"id":12})",
       Success(R"({"filename":"12345678901234/20240101120000.jpg"})", 12)},
      {R"({"jsonrpc":"2.0","method":"getMCUParams","id":13})",
       Success(R"({"version":"1.0.0.3","ctrlMode":"1","lightDuration":"10","startHour":"6",)"
               R"("endHour":"20","takePhotoIntervalMinutes":"60"})",
               13)},
      {R"({"jsonrpc":"2.0","method":"getCurrentEnvData","id":14})", Success(R"("Success")", 14)},
      {R"({"jsonrpc":"2.0","method":"reboot","params":42,"id":15})", Success(R"("Success")", 15)},
      {R"({"method":"getCurrentEnvData"})", Success(R"("Success")", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Call(c.request), c.answer);
  }
  std::lock_guard lk(mu_);
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0], std::vector<std::string>{"reboot"});
}

// With the photo queue: the request's worker is free at once, the answer comes
// when the photo is over, and a full queue answers "busy" straight away.
TEST_F(RpcTest, QueuedPhotosAnswerWhenDoneAndAFullQueueAnswersBusy) {
  std::vector<std::function<void(rt::Result<std::string>)>> queued;
  bool room = true;
  deps_.queuePhoto = [&](std::function<void(rt::Result<std::string>)> done) {
    if (!room) return false;
    queued.push_back(std::move(done));
    return true;
  };
  auto request = [](int id) {
    return R"({"jsonrpc":"2.0","method":"takephoto","id":)" + std::to_string(id) + "}";
  };
  execRequest(request(21), deps_, session_);
  execRequest(request(22), deps_, session_);
  EXPECT_TRUE(Answers().empty()) << "no answer before the photo is over";
  ASSERT_EQ(queued.size(), 2u);
  room = false;
  EXPECT_EQ(Call(request(23)), Failure(-32000, "Custom error: busy", 23));
  EXPECT_EQ(log_.Count("[Reporter] takephoto request 23 answered busy"), 1);
  // The methods that do not take photos still answer at once.
  EXPECT_EQ(Call(R"({"jsonrpc":"2.0","method":"getCurrentEnvData","id":24})"),
            Success(R"("Success")", 24));
  queued[1](rt::Fail(rt::Error("拍照失败")));
  queued[0](std::string("12345678901234/a.jpg"));
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[2], Failure(-32000, "Custom error: 拍照失败", 22));
  EXPECT_EQ(answers[3], Success(R"({"filename":"12345678901234/a.jpg"})", 21));
}

TEST_F(RpcTest, MethodFailuresGetTheirErrorCodes) {
  photoError_ = "an error occurred while calling the C.TakePhoto() function(-2)";
  envError_ = "an error occurred while calling the C.MCBReqEnvCurData function(-1)";
  EXPECT_EQ(Call(R"({"method":"getLocation","id":1})"),
            Failure(-32000, "Custom error: 未定位, 请稍后", 1));
  EXPECT_EQ(Call(R"({"method":"takephoto","id":2})"),
            Failure(-32000, "Custom error: " + *photoError_, 2));
  EXPECT_EQ(Call(R"({"method":"getCurrentEnvData","id":3})"),
            Failure(-32000, "Custom error: " + *envError_, 3));

  // A reboot that fails or cannot start answers with the parse error's code.
  rebootResult_ = rt::ExecResult{rt::Error("exit status 1"), 1, "", ""};
  EXPECT_EQ(Call(R"({"method":"reboot","id":4})"), Failure(-32700, "Failed", 4));
  rebootResult_ = rt::ExecResult{rt::Error(R"(exec: "reboot": executable file not found in $PATH)"),
                                 -1, "", ""};
  EXPECT_EQ(Call(R"({"method":"reboot","id":5})"), Failure(-32700, "Failed", 5));
}

TEST_F(RpcTest, SetMCUParamsStoresReportsAndRefusesBadValues) {
  auto set = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","method":"setMCUParams","params":)" + params + R"(,"id":21})";
  };
  EXPECT_EQ(Call(set(R"({"version":"1.0.0.4","ctrlMode":"2","lightDuration":"15","startHour":"07",)"
                     R"("endHour":"255","takePhotoIntervalMinutes":"0065535"})")),
            Success(R"("Success")", 21));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(saved_.size(), 1u);
    mcu_ctrl_board::Config want;
    want.Version = "1.0.0.4";
    want.CtrlMode = 2;
    want.LightDuration = 15;
    want.StartHour = 7;
    want.EndHour = 255;
    want.TakePhotoInterval = 65535;  // the widest the MCU frame carries
    EXPECT_EQ(saved_[0], want);
    ASSERT_EQ(reports_.size(), 1u) << "the server is told the stored values";
    EXPECT_EQ(reports_[0], want);
  }

  const std::string good = R"("version":"1.0.0.4","ctrlMode":"2","lightDuration":"15",)"
                           R"("endHour":"19","takePhotoIntervalMinutes":"60")";
  auto values = [](const std::string& light, const std::string& interval) {
    return R"({"version":"1.0.0.4","ctrlMode":"2","lightDuration":")" + light +
           R"(","startHour":"6","endHour":"19","takePhotoIntervalMinutes":")" + interval + R"("})";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string message;
  };
  const Case cases[] = {
      {"number instead of text", set("{" + good + R"(,"startHour":6})"),
       "Custom error: json: cannot unmarshal number into field startHour of type string"},
      {"empty", set("{" + good + R"(,"startHour":""})"), "Custom error: invalid params"},
      {"letter", set("{" + good + R"(,"startHour":"6a"})"), "Custom error: invalid params"},
      {"sign", set("{" + good + R"(,"startHour":"+6"})"), "Custom error: invalid params"},
      {"missing member", set("{" + good + "}"), "Custom error: invalid params"},
      // Beyond what the MCU frame's field carries: the MCU would get them cut.
      {"hour beyond a byte", set("{" + good + R"(,"startHour":"300"})"),
       "Custom error: invalid params"},
      {"duration beyond a byte", set(values("256", "60")), "Custom error: invalid params"},
      {"interval beyond 16 bits", set(values("15", "65536")), "Custom error: invalid params"},
      {"beyond 32 bits", set("{" + good + R"(,"startHour":"99999999999"})"),
       "Custom error: invalid params"},
      {"three-part version",
       set(R"({"version":"1.0.0","ctrlMode":"2","lightDuration":"15","startHour":"6",)"
           R"("endHour":"19","takePhotoIntervalMinutes":"60"})"),
       "Custom error: invalid params"},
      {"no params", R"({"method":"setMCUParams","id":21})", "Custom error: missing params"},
      {"null params", set("null"), "Custom error: missing params"},
      {"params as text", set(R"("x")"),
       "Custom error: json: cannot unmarshal string into value of type struct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.request), Failure(-32000, c.message, 21));
  }
  saveError_ = "rename mcuparams.ini: read-only file system";
  EXPECT_EQ(Call(set("{" + good + R"(,"startHour":"6"})")),
            Failure(-32000, "Custom error: " + *saveError_, 21));
  std::lock_guard lk(mu_);
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_EQ(reports_.size(), 1u) << "no report after a refused or failed set";
}

TEST(RpcParse, UpgradeURLIsTakenApart) {
  auto req = [](const std::string& url) {
    return R"({"method":"upgradeApp","params":{"url":")" + url + R"(","md5":"ab"},"id":1})";
  };
  struct Good {
    std::string url, address, user, password, path;
  };
  const Good good[] = {
      {"FTP://Host.example/dir/pkg.tar.gz", "Host.example:21", "", "", "/dir/pkg.tar.gz"},
      {"ftp://u%40x:p%3Aw%2F@10.0.0.1:2121/a%20b.tgz?x=1#f", "10.0.0.1:2121", "u@x", "p:w/",
       "/a b.tgz"},
      {"ftp://user@[::1]/p.tgz", "[::1]:21", "user", "", "/p.tgz"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.url);
    auto p = parseUpgradeAppResp(req(g.url));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->server.Address, g.address);
    EXPECT_EQ(p->server.Username, g.user);
    EXPECT_EQ(p->server.Password, g.password);
    EXPECT_EQ(p->remotePath, g.path);
    EXPECT_EQ(p->md5, "ab");
  }

  struct Bad {
    std::string payload, error;
  };
  const Bad bad[] = {
      {req("sftp://h/pkg.tgz"), "unsupported scheme: sftp"},
      {req("http://h/pkg.tgz"), "unsupported scheme: http"},
      {req("h/pkg.tgz"), "unsupported scheme: "},
      {req("ftp://h"), "missing remote file path"},
      {req("ftp://h/"), "missing remote file path"},
      {req("ftp://h/dir/%2e%2e"), "missing remote file path"},
      // A URL the parser refuses is shown without anything before its last '@'.
      {req("ftp://u:secret@h:port/x"), "invalid URL: ftp://xxxxx@h:port/x"},
      {req("ftp:u:secret@h/x"), "invalid URL: ftp:xxxxx@h/x"},
      {req("ftp://u:sec/ret@h/x"), "invalid URL: ftp://xxxxx@h/x"},
      {R"({"method":"upgradeApp","id":1})", "missing params"},
      {R"({"method":"upgradeApp","params":{"url":5},"id":1})",
       "json: cannot unmarshal number into field url of type string"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.payload);
    auto p = parseUpgradeAppResp(b.payload);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), b.error);
  }
}

TEST(RpcMask, URLPasswordsAreMaskedInLogText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"url":"ftp://user:pa%40ss@h/x","md5":"1"})", R"({"url":"ftp://user:xxxxx@h/x","md5":"1"})"},
      // Escapes cannot hide a password; the text around it keeps its own spelling.
      {R"({"url":"ftp:\/\/user:p\u0061ss@h\/x"})", R"({"url":"ftp:\/\/user:xxxxx@h\/x"})"},
      {R"({ "method" : "upgradeApp",  "params": {"url": "ftp://u:s3cret@h/a b.tgz", "md5": "\u0041"} })",
       R"({ "method" : "upgradeApp",  "params": {"url": "ftp://u:xxxxx@h/a b.tgz", "md5": "\u0041"} })"},
      {"not json ftp://a:b@h/x and ftp://c@h/y", "not json ftp://a:xxxxx@h/x and ftp://c@h/y"},
      {"ftp://u:@h", "ftp://u:xxxxx@h"},
      {"ftp://a:b@h ftp://c:d@h2/x", "ftp://a:xxxxx@h ftp://c:xxxxx@h2/x"},
      {"ftp://u:p w@h/x", "ftp://u:xxxxx@h/x"},
      // Spellings the parser takes, though they lack the two slashes.
      {"ftp:/u:p@h/x", "ftp:/u:xxxxx@h/x"},
      {"ftp:///u:p@h/x", "ftp:///u:xxxxx@h/x"},
      {R"({"url":"FTP:/u:p@h/x"})", R"({"url":"FTP:/u:xxxxx@h/x"})"},
      // A scheme that does not begin with a letter (the fuzzer's find).
      {"6tp://u:s3cret@h/x", "6tp://u:xxxxx@h/x"},
      // Refused by the parser: all up to the last '@' is hidden.
      {"ftp:u:p@h", "ftp:xxxxx@h"},
      {"ftp://u:p/q@h/x", "ftp://xxxxx@h/x"},
      {"ftp://u:p?q@h/x", "ftp://xxxxx@h/x"},
      {"ftp://u:p#q@h/x", "ftp://xxxxx@h/x"},
      {"ftp://u:p@q@h/x", "ftp://xxxxx@h/x"},
      // Taken by the parser for a host and a port, but it reads like a password.
      {"ftp://u:12/q@h/x", "ftp://xxxxx@h/x"},
      {R"({"url":"ftp://nopass@h/x"})", R"({"url":"ftp://nopass@h/x"})"},
      {"ftp://h/file@2x.png", "ftp://h/file@2x.png"},
      {"plain text: no url", "plain text: no url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskURLPasswords(in), want) << in;

  // A megabyte of separators is read once, not once per separator.
  std::string many;
  while (many.size() < (1 << 20)) many += "a://b:c@d ";
  std::string masked = MaskURLPasswords(many);
  EXPECT_EQ(masked.find(":c@"), std::string::npos);
  EXPECT_EQ(masked.size(), many.size() + many.size() / 10 * 4);
}

TEST_F(RpcTest, TheDebugLineKeepsThePayloadsOwnTextWithOnlyThePasswordReplaced) {
  const std::string payload =
      "{ \"jsonrpc\": \"2.0\", \"method\": \"upgradeApp\",\n  \"params\": {\"url\": "
      "\"ftp:\\/\\/stationftp:p\\u0061ss@192.168.77.1\\/pkg\\/f.tgz\", \"md5\": \"\u00e9\"}, \"id\": 4 }";
  Call(payload);
  std::string shown = payload;
  shown.replace(shown.find("p\\u0061ss"), std::string("p\\u0061ss").size(), "xxxxx");
  // Its line break written out, so that it cannot start a line of its own.
  shown.replace(shown.find('\n'), 1, "\\n");
  EXPECT_EQ(log_.Count("[Reporter] 收到一个RPC请求: " + shown), 1) << shown;
  EXPECT_EQ(log_.Count("u0061ss"), 0);
}

TEST_F(RpcTest, ARequestOverTheSizeBoundIsAParseErrorWithoutBeingDecoded) {
  const std::string request =
      R"({"jsonrpc":"2.0","method":"setMCUParams","params":{"version":"1.0.0.4","ctrlMode":"2",)"
      R"("lightDuration":"15","startHour":"6","endHour":"19","takePhotoIntervalMinutes":"60"},"id":8)";
  // Blanks are valid JSON: only the size tells the two apart.
  std::string atBound = request + std::string(kMaxRequestBytes - request.size() - 1, ' ') + "}";
  ASSERT_EQ(atBound.size(), kMaxRequestBytes);
  EXPECT_EQ(Call(atBound), Success(R"("Success")", 8));
  EXPECT_EQ(Call(" " + atBound), ParseError());
  EXPECT_EQ(Call(std::string(8 << 20, '[')), ParseError());
  std::lock_guard lk(mu_);
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_EQ(log_.Count("over the 65536-byte limit: not shown"), 2);
}

TEST(RpcMd5, FileDigestIsLowerCaseHex) {
  char tmpl[] = "/tmp/fieldrtu-md5-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  EXPECT_EQ(*fileMD5(tmpl), "900150983cd24fb0d6963f7d28e17f72");
  std::remove(tmpl);
  auto missing = fileMD5(tmpl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), std::string("open ") + tmpl + ": no such file or directory");
}

TEST_F(RpcTest, UpgradeReplacesFilesAndMasksThePasswordInTheLog) {
  fs::create_directories(base_ + "/config");
  std::ofstream(base_ + "/config/config.ini") << "kept";
  std::ofstream(base_ + "/lib.old") << "old lib";
  package_ = root_ + "/served.tar.gz";
  const std::string program = FakeProgram(FAKE_FIELDRTU_ok);
  WriteTarGz(package_, {FileMember("fieldrtu", program), FileMember("lib.old", "new lib"),
                        DirMember("lib"), FileMember("lib/libx.so.2", "x"),
                        SymlinkMember("lib/libx.so", "libx.so.2")});
  std::string md5 = Upper(*fileMD5(package_));  // the server may write it in capitals
  EXPECT_EQ(Call(UpgradeRequest("ftp://stationftp:s3cr%40t@192.168.77.1/pkg/fieldrtu-2.tar.gz", md5)),
            Success(R"("Success")", 9));

  EXPECT_EQ(ReadFile(base_ + "/fieldrtu"), program);
  EXPECT_EQ(ReadFile(base_ + "/lib/libx.so"), "x");
  EXPECT_EQ(ReadFile(base_ + "/config/config.ini"), "kept");
  EXPECT_FALSE(fs::exists(var_ + "/fieldrtu-2.tar.gz")) << "the package is deleted";
  EXPECT_FALSE(fs::exists(var_ + "/upgrade-staging"));
  // What it replaced is kept until the new version commits.
  EXPECT_EQ(ReadFile(var_ + "/upgrade-kept/fieldrtu"), "old program");
  EXPECT_EQ(ReadFile(var_ + "/upgrade-kept/lib.old"), "old lib");
  EXPECT_EQ(ReadFile(var_ + "/upgrade-list"),
            "R fieldrtu\nD lib\nR lib.old\nA lib/libx.so\nA lib/libx.so.2\n");
  std::string record = ReadFile(var_ + "/upgrade-state");
  const std::string want = "state=pending\nstep=done\nfrom=" + std::string(baseapp::Version) +
                           "\nto=9\\.9\\.9\\.0\nstarts=0\nid=[0-9a-f]{16}\n";
  EXPECT_TRUE(std::regex_match(record, std::regex(want))) << record;
  EXPECT_EQ(gotServer_.Address, "192.168.77.1:21");
  EXPECT_EQ(gotServer_.Username, "stationftp");
  EXPECT_EQ(gotServer_.Password, "s3cr@t") << "the download uses the real password";
  EXPECT_EQ(gotPath_, "/pkg/fieldrtu-2.tar.gz");
  EXPECT_EQ(gotTimeout_, std::chrono::seconds(300));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(maintenance_, (std::vector<int>{1, 0}));
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_EQ(commands_[0].at(0), "tar");
  }
  EXPECT_EQ(log_.Count("[Reporter] 收到一个RPC请求: " +
                       UpgradeRequest("ftp://stationftp:xxxxx@192.168.77.1/pkg/fieldrtu-2.tar.gz", md5)),
            1);
  EXPECT_EQ(log_.Count("s3cr"), 0);
  EXPECT_EQ(log_.Count(R"([Reporter] 发送RPC应答成功: {"jsonrpc":"2.0","result":"Success","id":9})"), 1);
}

// The package says modes; the station decides: no setuid, setgid or
// world-write bit survives, and the files get the station directory's owner.
TEST_F(RpcTest, InstalledFilesGetTheStationsOwnerAndNoSpecialOrWorldWriteBits) {
  package_ = root_ + "/served.tar.gz";
  WriteTarGz(package_, {{Member::File, "fieldrtu", FakeProgram(FAKE_FIELDRTU_ok), 0777},
                        {Member::Dir, "tools", "", 0777},
                        {Member::File, "tools/helper", "x", 04755},
                        {Member::File, "tools/group", "x", 02775},
                        {Member::File, "tools/plain", "x", 0640}});
  ASSERT_EQ(Call(UpgradeRequest("ftp://h/p.tar.gz", *fileMD5(package_))),
            Success(R"("Success")", 9));
  struct stat base {};
  ASSERT_EQ(::stat(base_.c_str(), &base), 0);
  // A new directory is made afresh (the umask applies): only what it must not have is checked.
  for (auto [rel, mode] : std::vector<std::pair<std::string, int>>{{"fieldrtu", 0775},
                                                                  {"tools", -1},
                                                                  {"tools/helper", 0755},
                                                                  {"tools/group", 0775},
                                                                  {"tools/plain", 0640}}) {
    SCOPED_TRACE(rel);
    struct stat st {};
    ASSERT_EQ(::lstat((base_ + "/" + rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IWOTH), 0u);
    if (mode >= 0) {
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode));
    }
    EXPECT_EQ(st.st_uid, base.st_uid);
    EXPECT_EQ(st.st_gid, base.st_gid);
  }
}

TEST_F(RpcTest, UpgradeChecksumMismatchKeepsTheDownload) {
  package_ = root_ + "/served.tar.gz";
  WriteTarGz(package_, {FileMember("fieldrtu", "new program")});
  std::string actual = *fileMD5(package_);
  // What the real download leaves beside a file it may resume.
  const std::string note = DownloadNotePath(var_, "fieldrtu.tar.gz");
  downloadGate_ = [&](const std::string&) { std::ofstream(note) << "request=x\n"; };
  EXPECT_EQ(Call(UpgradeRequest("ftp://h/fieldrtu.tar.gz", std::string(31, '0') + "A")),
            Failure(-32001, "MD5校验失败(" + actual + ")", 9));
  EXPECT_TRUE(fs::exists(var_ + "/fieldrtu.tar.gz"));
  EXPECT_EQ(gotRequest_, "h:21/fieldrtu.tar.gz md5=" + std::string(31, '0') + "a");
  EXPECT_FALSE(fs::exists(note)) << "a download that failed its checksum is never resumed";
  EXPECT_EQ(ReadFile(base_ + "/fieldrtu"), "old program");
  std::lock_guard lk(mu_);
  EXPECT_EQ(maintenance_, (std::vector<int>{1, 0}));
  EXPECT_TRUE(commands_.empty());
}

TEST_F(RpcTest, UpgradeFailuresBeforeTheUnpacking) {
  EXPECT_EQ(Call(UpgradeRequest("ftp://h/none.tar.gz", "00")),
            Failure(-32000, "Custom error: 550 Failed to open file.", 9));
  EXPECT_EQ(Call(UpgradeRequest("sftp://h/x.tgz", "00")),
            Failure(-32000, "Custom error: unsupported scheme: sftp", 9));
  EXPECT_EQ(Call(UpgradeRequest("ftp://h", "00")),
            Failure(-32000, "Custom error: missing remote file path", 9));
  EXPECT_EQ(Call(R"({"method":"upgradeApp","params":{"md5":"00"},"id":9})"),
            Failure(-32000, "Custom error: missing url", 9));
  std::lock_guard lk(mu_);
  EXPECT_EQ(maintenance_, (std::vector<int>{1, 0})) << "bad parameters never reach the MCU";
}

TEST_F(RpcTest, DownloadsNeverTakeTheNameOfTheStationsOwnFiles) {
  std::ofstream(var_ + "/inheritDUI.txt") << "12345678901234";
  for (std::string name : {"inheritDUI.txt", "run.json", "aim.jpg", "upgrade-state",
                           "upgrade-kept", "upgrade-list", "upgrade-download.x.tar.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call(UpgradeRequest("ftp://h/x/" + name, "00")),
              Failure(-32000, "Custom error: \\\"" + name +
                                  "\\\" is the name of one of the station's own files",
                      9));
  }
  EXPECT_EQ(Call(UpgradeRequest("ftp://h/x/pkg\u202Ezg.rat.tar.gz", "00")),
            Failure(-32000, "Custom error: \\\"pkg\u202Ezg.rat.tar.gz\\\" has a bidirectional "
                            "formatting character", 9));
  EXPECT_EQ(ReadFile(var_ + "/inheritDUI.txt"), "12345678901234");
  std::lock_guard lk(mu_);
  EXPECT_TRUE(gotPath_.empty()) << "no download was started";
  EXPECT_TRUE(maintenance_.empty());
}

TEST_F(RpcTest, OverlappingUpgradesHoldMaintenanceUntilTheLastEnds) {
  // A waits in its download until B has failed; the bit stays set all along.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool bDone = false;
  downloadGate_ = [&](const std::string& path) {
    if (path != "/a/slow.tar.gz") return;
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return bDone; });
  };
  std::thread a([&] { execRequest(UpgradeRequest("ftp://h/a/slow.tar.gz", "00", 1), deps_, session_); });
  EXPECT_TRUE(::testsupport::Eventually([&] {
    std::lock_guard lk(mu_);
    return gotPath_ == "/a/slow.tar.gz";
  }));
  execRequest(UpgradeRequest("ftp://h/b/none.tar.gz", "00", 2), deps_, session_);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(maintenance_, (std::vector<int>{1})) << "A still downloads";
  }
  {
    std::lock_guard lk(gateMu);
    bDone = true;
  }
  gateCv.notify_all();
  a.join();
  std::lock_guard lk(mu_);
  EXPECT_EQ(maintenance_, (std::vector<int>{1, 0}));
}

TEST_F(RpcTest, UnsafePackagesAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"absolute name", {FileMember("fieldrtu", "new"), FileMember(outside_ + "/evil", "x")},
       "has an absolute name"},
      {"dot-dot name", {FileMember("fieldrtu", "new"), FileMember("../outside/evil", "x")},
       "has a \"..\" element"},
      {"escaping symlink", {SymlinkMember("up", "../outside"), FileMember("up/evil", "x")},
       R"(member "up/evil" is written through the symbolic link "up")"},
      {"absolute symlink", {SymlinkMember("up", outside_)},
       R"(symbolic link "up" to ")" + outside_ + R"(" leads outside)"},
      {"two-step symlink",
       {DirMember("sub"), SymlinkMember("d", "sub"), SymlinkMember("d/x", "../.."),
        FileMember("d/x/outside/evil", "x")},
       R"(member "d/x" is written through the symbolic link "d")"},
      {"outward link made through a self link, the name reused by a hard link",
       {SymlinkMember("l", "."), HardlinkMember("l", "l"), SymlinkMember("l/m", "../outside")},
       R"(is written through the symbolic link "l")"},
      {"directory over a delayed link",
       {DirMember("a"), DirMember("a/b"), SymlinkMember("l", "a/b/../b"), DirMember("l"),
        SymlinkMember("l/m", "../../outside")},
       R"(member "l/m" is written through the symbolic link "l")"},
      {"outward link at the end", {FileMember("fieldrtu", "new"), SymlinkMember("m", "../outside")},
       R"(symbolic link "m" to "../outside" leads outside)"},
      {"link loop", {SymlinkMember("l1", "l2"), SymlinkMember("l2", "l1")},
       R"(symbolic link "l1" to "l2" leads outside)"},
      {"hard link to an absolute path", {HardlinkMember("hl", outside_ + "/secret")},
       R"(hard link "hl" to ")" + outside_ + R"(/secret" leads outside)"},
      {"hard link upwards", {HardlinkMember("hl", "../outside/secret")},
       R"(hard link "hl" to "../outside/secret" leads outside)"},
      {"character device", {Member{Member::CharDevice, "null", ""}}, "is a character device"},
      {"fifo", {FileMember("fieldrtu", "new"), Member{Member::Fifo, "pipe", ""}}, "is a fifo"},
      {"settings", {FileMember("config/config.ini", "x")},
       R"(member "config/config.ini" lies in config, which an upgrade never replaces)"},
      {"var", {DirMember("var"), FileMember("var/inheritDUI.txt", "x")}, "lies in var"},
      {"photos", {FileMember("cam_img/x.jpg", "x")}, "lies in cam_img"},
      {"the guard", {FileMember("fieldrtu-guard", "exit 0")}, "lies in fieldrtu-guard"},
      {"the unit that runs the guard", {FileMember("fieldrtu.service", "[Service]\nExecStart=x")},
       "lies in fieldrtu.service"},
      {"the init script", {FileMember("fieldrtu.init", "exec x")}, "lies in fieldrtu.init"},
      {"a name that shows as another", {FileMember("gpj.\u202Eexe", "x")},
       "has a control character"},
      {"name too long", {FileMember(std::string(5000, 'a'), "x")}, "is longer than 4096 bytes"},
      {"newline in a name", {FileMember("a\nb", "x")}, "has a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inside = Snapshot(base_);
    auto outside = Snapshot(outside_);
    int reasons = log_.Count(c.reason);
    {
      std::lock_guard lk(mu_);
      maintenance_.clear();
    }
    EXPECT_EQ(UpgradeWith(c.members), Failure(-32001, "解压升级包失败", 9));
    EXPECT_EQ(Snapshot(base_), inside) << "the package is deleted and nothing else changed";
    EXPECT_EQ(Snapshot(outside_), outside);
    EXPECT_EQ(log_.Count(c.reason), reasons + 1) << "the log says why";
    std::lock_guard lk(mu_);
    EXPECT_EQ(maintenance_, (std::vector<int>{1, 0}));
  }
}

TEST_F(RpcTest, WhatTarActuallyUnpackedIsChecked) {
  // Archives whose headers say one thing to the archive library and another to
  // tar, links already in the station's directory, and streams tar fails on.
  fs::create_symlink("../outside", base_ + "/m");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"pax global header with a link target",
       [](const std::string& p) {
         WriteRawTarGz(p, {{'g', "pax_global_header", "", "23 linkpath=../outside\n"},
                           {'2', "n", "x", ""}});
       },
       R"(symbolic link "n" to "../outside" leads outside)"},
      {"a directory over a link in the station's directory",
       [](const std::string& p) { WriteTarGz(p, {DirMember("m"), FileMember("m/evil", "x")}); },
       R"(the package would replace "m" by a directory)"},
      {"a hard link through a link in the station's directory",
       [](const std::string& p) { WriteTarGz(p, {HardlinkMember("h", "m/secret")}); }, "tar: "},
      {"trailing garbage after the gzip stream",
       [](const std::string& p) {
         WriteTarGz(p, {FileMember("fieldrtu", FakeProgram(FAKE_FIELDRTU_ok))});
         std::ofstream(p, std::ios::app) << "garbage after the stream";
       },
       "解压升级包失败: "},
      {"a header with a bad checksum",
       [](const std::string& p) { WriteRawTarGz(p, {{'0', "f", "", "data"}, {'0', "g", "", "data", true}}); },
       "damaged archive"},
      {"a hard link whose size field covers more members",
       [](const std::string& p) {
         // GNU tar takes the link's "data" for headers: a fifo, a link out, zeros.
         std::string hidden = RawTarMembers({{'6', "hidden-fifo", "", ""},
                                             {'2', "hidden-link", "/etc", ""},
                                             {'0', "hidden-zeros", "", std::string(8192, '\0')}});
         // A pax header makes the library take the link's size as its data.
         WriteRawTarGz(p, {{'0', "a", "", "a"},
                           {'x', "PaxHeaders/b", "", "20 mtime=1700000000\n"},
                           {'1', "b", "a", hidden},
                           {'0', "c", "", "c"}});
       },
       R"(member "b" is a hard link but its size field says 9728 bytes)"},
      {"a first header with a bad checksum",
       [](const std::string& p) { WriteRawTarGz(p, {{'0', "f", "", "data", true}}); },
       "not a gzip-compressed tar archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inside = Snapshot(base_);
    auto outside = Snapshot(outside_);
    int reasons = log_.Count(c.reason);
    package_ = root_ + "/served.tar.gz";
    c.write(package_);
    EXPECT_EQ(Call(UpgradeRequest("ftp://h/p.tar.gz", *fileMD5(package_))),
              Failure(-32001, "解压升级包失败", 9));
    EXPECT_EQ(Snapshot(base_), inside);
    EXPECT_EQ(Snapshot(outside_), outside);
    EXPECT_GT(log_.Count(c.reason), reasons) << "the log says why";
    EXPECT_FALSE(fs::exists(var_ + "/upgrade-staging"));
  }
}

TEST_F(RpcTest, ProgramsThatCannotRunHereAreRefused) {
  std::string other = FakeProgram(FAKE_FIELDRTU_ok);
  other[18] = static_cast<char>(183);  // e_machine: AArch64
  other[19] = 0;
  struct Case {
    const char* name;
    std::string program;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another machine", other, "the new program is built for another machine"},
      {"not a program", "#!/bin/sh\necho hi\n", "is not an ELF program"},
      {"a library that is missing", FakeProgram(FAKE_FIELDRTU_nolib),
       "the new program does not start: exit status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inside = Snapshot(base_);
    int reasons = log_.Count(c.reason);
    EXPECT_EQ(UpgradeWith({FileMember("fieldrtu", c.program), FileMember("lib.so", "x")}),
              Failure(-32001, "解压升级包失败", 9));
    EXPECT_EQ(Snapshot(base_), inside);
    EXPECT_EQ(log_.Count(c.reason), reasons + 1) << "the log says why";
  }
}

TEST_F(RpcTest, LinksThatStayInsideAreAccepted) {
  const std::vector<Member> members = {
      DirMember("v2"),
      FileMember("v2/app", "v2"),
      SymlinkMember("current", "v2"),
      SymlinkMember("bin", "current"),
      SymlinkMember("v2/self", "../current/app"),
      SymlinkMember("abs", base_ + "/v2/app"),
      HardlinkMember("app.hard", "v2/app"),
      SymlinkMember("here", "."),
  };
  package_ = root_ + "/ok.tar.gz";
  WriteTarGz(package_, members);
  ASSERT_TRUE(CheckUpgradePackage(package_, rt::Context()));
  EXPECT_EQ(UpgradeWith(members), Success(R"("Success")", 9));
  EXPECT_EQ(ReadFile(base_ + "/bin/app"), "v2");
  EXPECT_EQ(ReadFile(base_ + "/app.hard"), "v2");
  EXPECT_EQ(ReadFile(base_ + "/abs"), "v2");
  EXPECT_EQ(ReadFile(var_ + "/upgrade-state").find("to=" + std::string(baseapp::Version)) !=
                std::string::npos,
            true)
      << "a package without a program keeps the version";
}

TEST_F(RpcTest, TheMemberCheckIsLinearAndEndsWithTheStop) {
  // One name of 40,000 elements made no check take seconds; a stop ends it.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "d/";
  package_ = root_ + "/deep.tar.gz";
  std::vector<Member> many;
  for (int i = 0; i < 3000; ++i) many.push_back(FileMember(deep.substr(0, 4000) + std::to_string(i), ""));
  WriteTarGz(package_, many);
  auto stopped = rt::Context::WithCancel(rt::Context());
  stopped.Cancel();
  auto r = CheckUpgradePackage(package_, stopped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the check was stopped");
  EXPECT_TRUE(CheckUpgradePackage(package_, rt::Context()));
}

TEST_F(RpcTest, CancelledSessionPublishesNothing) {
  session_.ctx = rt::Context::WithCancel(rt::Context());
  session_.ctx.Cancel();
  execRequest(R"({"method":"getCurrentEnvData","id":1})", deps_, session_);
  EXPECT_TRUE(Answers().empty());
}

TEST_F(RpcTest, FailedPublishIsLoggedOnce) {
  session_.publish = [](const std::string&) -> rt::Status { return rt::Fail("not connected"); };
  execRequest(R"({"method":"getCurrentEnvData","id":1})", deps_, session_);
  EXPECT_EQ(log_.Count("[Reporter] 发送RPC应答失败: not connected!!"), 1);
}

}  // namespace
}  // namespace reporter::testing
