// FTP over explicit TLS against a real vsftpd with a certificate of a CA made
// for the test: transfers and their resume, and every way a server or a file
// can be refused. A refused TLS set-up never gets as far as the log-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "ftp_fixture.h"
#include "support/pki_suite.h"
#include "support/temp_dir.h"

namespace reporter::testing {
namespace {

using testsupport::TestPki;

class FtpsTest : public testsupport::PkiSuite {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a vsftpd of its own";
    ASSERT_TRUE(pki_->Ok()) << pki_->Error();
    std::filesystem::create_directories(dir_ + "/var");
  }

  /// A vsftpd that takes logins and data only over TLS, with `cert`.
  static std::unique_ptr<ftpproxy::VsftpdBox> TlsBox(const char* cert,
                                                     const std::string& more = "") {
    return std::make_unique<ftpproxy::VsftpdBox>(
        "ssl_enable=YES\nrsa_cert_file=" + pki_->Path(cert) +
        "\nrsa_private_key_file=" + pki_->Path(TestPki::kServerKey) +
        "\nssl_ciphers=HIGH\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n" + more);
  }
  static ServerEndpoint Tls(const ftpproxy::VsftpdBox& box, const std::string& caFile) {
    ServerEndpoint s{box.Address(), ftpproxy::VsftpdBox::kUser, ftpproxy::VsftpdBox::kPassword};
    s.Tls.Enabled = true;
    s.Tls.CAFile = caFile;
    return s;
  }
  FtpParams Params() const { return FastFtpParams(dir_, std::chrono::seconds(5)); }
  static int64_t SizeOn(const ftpproxy::VsftpdBox& box, const std::string& rel) {
    struct stat st {};
    return ::stat((box.Home() + "/" + rel).c_str(), &st) == 0 ? st.st_size : -1;
  }

  testsupport::TempDir tmp_{"fieldrtu-ftps"};
  std::string dir_ = tmp_.Path();
  LogRecorder log_;
};

// An upload whose connections break part-way resumes where the server's copy
// ends; a partial download resumes likewise. Both copies end byte-identical,
// and both connections were protected.
TEST_F(FtpsTest, CutUploadAndPartialDownloadResumeByteIdentical) {
  // Slow enough to be cut part-way on any machine.
  auto box = TlsBox(TestPki::kServerCert, "local_max_rate=262144\n");
  ASSERT_TRUE(box->Running()) << box->Error();
  const ServerEndpoint server = Tls(*box, pki_->Path(TestPki::kCA));
  const std::string data = RandomBytes(1500 * 1024, 31);
  const std::string local = dir_ + "/2025-03-07_14-05-09.042.jpg";
  const std::string remote = std::string(kFtpDui) + "/2025-03-07_14-05-09.042.jpg";
  WriteFile(local, data);

  auto upload = std::async(std::launch::async, [&] {
    return uploadFileToFtp(rt::Context(), local, server, 300s, Params());
  });
  ASSERT_TRUE(Eventually([&] { return SizeOn(*box, remote) >= 200 * 1024; }, kTransferWait))
      << box->Log();
  EXPECT_GT(box->KillSessions(), 0);
  ASSERT_EQ(upload.wait_for(60s), std::future_status::ready);
  auto up = upload.get();
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(*up, remote);
  EXPECT_TRUE(box->Get(remote) == data) << "the resumed copy differs";
  // The attempt after the cut restarted at what the server had.
  const std::string log = box->Log();
  bool resumed = false;
  for (size_t at = log.find("\"REST "); at != std::string::npos; at = log.find("\"REST ", at + 1)) {
    long long n = std::atoll(log.c_str() + at + 6);
    resumed |= n > 0 && n < static_cast<long long>(data.size());
  }
  EXPECT_TRUE(resumed) << log;

  // A download that has part of the file already fetches only the rest.
  const std::string pkg = RandomBytes(300000, 32);
  ASSERT_TRUE(box->Put("pkg/app.tar.gz", pkg));
  WriteFile(dir_ + "/var/app.tar.gz", pkg.substr(0, 120000));
  auto down = downloadFileFromFtp(rt::Context(), server, "pkg/app.tar.gz", 300s, Params());
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_TRUE(ReadFile(*down) == pkg);
  EXPECT_NE(box->Log().find("\"REST 120000\""), std::string::npos);

  for (const char* cmd : {"\"AUTH TLS\"", "\"PBSZ 0\"", "\"PROT P\""})
    EXPECT_NE(box->Log().find(cmd), std::string::npos) << cmd;
}

// Servers that must not get the password, and a CA file that cannot be used:
// the call fails at once with the reason, and no USER ever reaches the server.
TEST_F(FtpsTest, RefusedServersAndBadCAFileNeverSeeTheLogin) {
  const std::string ca = pki_->Path(TestPki::kCA);
  const std::string missing = dir_ + "/missing-ca.pem";
  struct Case {
    const char* name;
    const char* cert;  // nullptr: a plain FTP server without TLS
    std::string caFile;
    std::string want;
    bool tls = true;  // false: "TLS = true" left out, the CA file given all the same
  } cases[] = {
      {"server certificate of another CA", TestPki::kOtherCAServerCert, ca,
       "unable to get local issuer certificate"},
      {"certificate for another host", TestPki::kOtherHostCert, ca,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"expired server certificate", TestPki::kExpiredServerCert, ca, "certificate has expired"},
      {"server without TLS", nullptr, ca, "ftp login: "},
      {"missing CA file", TestPki::kServerCert, missing,
       "ftp login: TLS: CA file: open " + missing + ": no such file or directory"},
      {"CA file without TLS", nullptr, ca, "ftp login: [Img2Ftp] CAFile is set without", false},
  };
  const std::string local = dir_ + "/a.jpg";
  WriteFile(local, RandomBytes(10000, 33));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = c.cert ? TlsBox(c.cert) : std::make_unique<ftpproxy::VsftpdBox>();
    ASSERT_TRUE(box->Running()) << box->Error();
    ServerEndpoint server = Tls(*box, c.caFile);
    if (!c.tls) {
      server.Tls.Enabled = false;
      server.Tls.Refusal = "[Img2Ftp] CAFile is set without \"TLS = true\": no FTP log-in is made";
    }
    auto t0 = std::chrono::steady_clock::now();
    auto up = uploadFileToFtp(rt::Context(), local, server, 60s, Params());
    ASSERT_FALSE(up);
    EXPECT_NE(up.error().Message().find(c.want), std::string::npos) << up.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "a refused server is final";
    auto down = downloadFileFromFtp(rt::Context(), server, "pkg/x.bin", 60s, Params());
    ASSERT_FALSE(down);
    EXPECT_EQ(box->Log().find("\"USER "), std::string::npos) << box->Log();
    EXPECT_FALSE(box->Exists(kFtpDui));
  }
}

}  // namespace
}  // namespace reporter::testing
