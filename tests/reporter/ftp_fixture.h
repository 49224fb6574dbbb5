// A real vsftpd of the test's own, the fault proxy in front of it, a scratch
// directory and a record of the application log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "ftp_proxy.h"
#include "reporter/ftpclient.h"
#include "session_fixture.h"
#include "support/eventually.h"
#include "vsftpd_box.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace reporter::testing {

inline constexpr const char* kFtpDui = "20250307000042";

// The standard fixes the output of mt19937 for a given seed, so the same seed and length give the
// same bytes in any run. Different seeds keep the files of different tests apart.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// With the directories it needs.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::WriteFile(path, content);
}

using testsupport::ReadFile;

using testsupport::Eventually;
// Transfers through the proxy are slow on a loaded machine.
inline constexpr auto kTransferWait = std::chrono::seconds(20);

/// Short waits, so that retries and progress lines come quickly.
inline FtpParams FastFtpParams(const std::string& dir, std::chrono::seconds replyTimeout) {
  FtpParams p;
  p.dui = kFtpDui;
  p.varDir = dir + "/var";
  p.timings.retryPause = std::chrono::milliseconds(50);
  p.timings.progressPeriod = std::chrono::milliseconds(100);
  p.timings.replyTimeout = replyTimeout;
  return p;
}

class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a vsftpd of its own";
    ASSERT_TRUE(box_.Running()) << box_.Error();
    std::string err;
    ASSERT_TRUE(proxy_.Start(&err)) << err;
    std::filesystem::create_directories(dir_ + "/var");
  }
  void TearDown() override {
    proxy_.Stop();
  }

  ServerEndpoint Direct() const {
    return {box_.Address(), ftpproxy::VsftpdBox::kUser, ftpproxy::VsftpdBox::kPassword};
  }
  ServerEndpoint ViaProxy() const {
    return {"127.0.0.1:" + std::to_string(proxy_.Port()), ftpproxy::VsftpdBox::kUser,
            ftpproxy::VsftpdBox::kPassword};
  }
  FtpParams Params() const { return FastFtpParams(dir_, std::chrono::seconds(2)); }
  void Fault(const std::string& line) { ASSERT_EQ(proxy_.Apply(line), "") << line; }
  /// Commands the proxy saw from index `from` on.
  std::vector<std::string> CommandsFrom(size_t from) const {
    auto all = proxy_.Commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  static int CountPrefix(const std::vector<std::string>& cmds, const std::string& prefix) {
    int n = 0;
    for (const auto& c : cmds) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  ftpproxy::VsftpdBox box_;
  ftpproxy::FtpProxy proxy_{"127.0.0.1", 0, "127.0.0.1", box_.Port()};
  testsupport::TempDir tmp_{"fieldrtu-ftp"};
  std::string dir_ = tmp_.Path();
  LogRecorder log_;
};

}  // namespace reporter::testing
