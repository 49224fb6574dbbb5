// The memory floor of the libraries the station is built on: a program that
// loads the same shared libraries and starts what the station starts of them
// (libcurl's global state and a handle, a connected Paho client with its threads,
// a libarchive reader, an MD5 context), then idles. Its peak RSS is what those
// libraries cost before the station does anything of its own.
//
//   lib_floor SECONDS URL USER PASS
//
// Prints {"hwm_kb": <VmHWM>, "rss_kb": <VmRSS>} at the end.
#include <archive.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "mqtt/async_client.h"

namespace {

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(key));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: lib_floor SECONDS URL USER PASS\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  archive* ar = archive_read_new();
  archive_read_support_filter_gzip(ar);
  archive_read_support_format_tar(ar);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  // Rotated logs are gzipped: zlib is loaded and used too.
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  try {
    mqtt::async_client client(argv[2], std::string("lib-floor-") + std::to_string(getpid()),
                              mqtt::create_options(MQTTVERSION_3_1_1));
    auto opts = mqtt::connect_options_builder().user_name(argv[3]).password(argv[4]).finalize();
    client.connect(opts)->wait();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[1])));
    client.disconnect()->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lib_floor: %s\n", e.what());
    return 1;
  }
  std::printf("{\"hwm_kb\": %ld, \"rss_kb\": %ld}\n", StatusKb("VmHWM:"), StatusKb("VmRSS:"));
  deflateEnd(&z);
  EVP_MD_CTX_free(md);
  archive_read_free(ar);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return 0;
}
