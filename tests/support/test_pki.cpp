/*
 * Makes test keys and certificates by running the openssl tool in a scratch directory. The
 * constructor first writes the configuration files the tool reads, then makes the CAs, the
 * requests and the certificates signed from them, so each step finds its inputs on disk. Every
 * openssl call goes through run, which keeps the first failure in error_ and turns later calls
 * into no-ops. Only when all of them succeeded are the files made readable to other users.
 */
#include "support/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// Small EC keys: quick to make on a loaded machine.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

bool TestPki::run(const std::string& what, std::initializer_list<std::string> args) {
  if (!error_.empty()) return false;
  std::vector<std::string> all = {"openssl"};
  for (const auto& a : args) {
    // "@newkey" is replaced by the five arguments of kNewKey, so "req", "@newkey" runs as openssl
    // req -newkey ec and so on.
    if (a == "@newkey") {
      all.insert(all.end(), kNewKey.begin(), kNewKey.end());
    } else {
      all.push_back(a);
    }
  }
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = dir_ + "/openssl.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Lets the arguments use bare names such as ca.key, which then resolve inside dir_.
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must come after descriptor 1 is opened on the log, or stderr would go to the parent's stdout.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // pid holds a child only when the spawn succeeded.
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Each call appends to the same log, so the text also holds the output of the calls before the
    // failed one.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    error_ = "openssl (" + what + ") failed: " + text;
    return false;
  }
  return true;
}

TestPki::TestPki() {
  try {
    tmp_.emplace("fieldrtu-pki");
  } catch (const std::exception& e) {
    // A directory that cannot be made is reported through error_, like a failed openssl call.
    error_ = e.what();
    return;
  }
  dir_ = tmp_->Path();
  // The brokers and FTP servers of the tests read these after dropping root.
  chmod(dir_.c_str(), 0755);
  std::ofstream(dir_ + "/server.ext")
      << "[v3]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
      << "[other]\nsubjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n"
      << "[client]\nextendedKeyUsage=clientAuth\n";
  // "openssl ca" is the one that takes explicit validity dates.
  std::ofstream(dir_ + "/ca.cnf") << "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\n"
                                  << "serial = serial\nnew_certs_dir = .\ndefault_md = sha256\n"
                                  << "policy = any\nunique_subject = no\n"
                                  << "[any]\ncommonName = supplied\n";
  // "openssl ca" needs its database file to exist, even if empty, and a first serial number to
  // count up from.
  std::ofstream(dir_ + "/index.txt");
  std::ofstream(dir_ + "/serial") << "1000\n";

  run("CA", {"req", "-x509", "@newkey", "-keyout", "ca.key", "-out", kCA, "-days", "3650", "-subj",
             "/CN=fieldrtu test CA"});
  run("other CA", {"req", "-x509", "@newkey", "-keyout", "other-ca.key", "-out", "other-ca.pem",
                   "-days", "3650", "-subj", "/CN=another CA"});
  run("server request", {"req", "-new", "@newkey", "-keyout", kServerKey, "-out", "server.csr",
                         "-subj", "/CN=localhost"});
  // caName is a file stem: "ca" gives ca.pem and ca.key. section picks the part of server.ext that
  // sets the host names and key usage.
  auto sign = [&](const std::string& what, const std::string& csr, const std::string& caName,
                  const std::string& out, const std::string& section) {
    run(what, {"x509", "-req", "-in", csr, "-CA", caName + ".pem", "-CAkey", caName + ".key",
               "-CAcreateserial", "-out", out, "-days", "365", "-extfile", "server.ext",
               "-extensions", section});
  };
  // These three and the expired server certificate come from one request, so kServerKey fits all
  // four.
  sign("server", "server.csr", "ca", kServerCert, "v3");
  sign("other CA's server", "server.csr", "other-ca", kOtherCAServerCert, "v3");
  sign("other host", "server.csr", "ca", kOtherHostCert, "other");
  // The validity ended on 1 February 2020. Given the same request, CA and section as a valid
  // certificate, the result differs from it in its dates, not in its names or usage.
  auto expired = [&](const std::string& what, const std::string& csr, const std::string& out,
                     const std::string& section) {
    run(what, {"ca",         "-batch",
               "-config",    "ca.cnf",
               "-cert",      kCA,
               "-keyfile",   "ca.key",
               "-in",        csr,
               "-out",       out,
               "-startdate", "20200101000000Z",
               "-enddate",   "20200201000000Z",
               "-notext",    "-extfile",
               "server.ext", "-extensions",
               section});
  };
  expired("expired server", "server.csr", kExpiredServerCert, "v3");
  run("client request", {"req", "-new", "@newkey", "-keyout", kClientKey, "-out", "client.csr",
                         "-subj", "/CN=station"});
  sign("client", "client.csr", "ca", kClientCert, "client");
  expired("expired client", "client.csr", kExpiredClientCert, "client");
  // No request or certificate is made from this key, so it matches none of them.
  run("stray key", {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-out", kStrayKey});
  if (!error_.empty()) return;
  // Runs last to reach every file, as openssl can write private keys readable by their owner
  // alone.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) chmod(e.path().c_str(), 0644);
}

TestPki::~TestPki() = default;

}  // namespace testsupport
