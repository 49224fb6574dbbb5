// Any text through the password mask of log lines and answers: no crash, and a
// password that libcurl's parser finds in a URL never shows, neither in the
// URL alone nor inside a JSON request, where it may be written with escapes.
// Seeds: fuzz/url_mask/corpus.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "reporter/url_mask.h"

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The password as the upgrade's parsing reads it, written as in the URL.
std::optional<std::string> Password(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// The mask writes "xxxxx" where a password stood; a password that text around
// the mark would spell (user "user", password "ser:xxx") is not a leak.
std::string WithoutMarks(std::string s) {
  for (size_t at = s.find("xxxxx"); at != std::string::npos; at = s.find("xxxxx", at + 5))
    s.replace(at, 5, "\x01\x01\x01\x01\x01");
  return s;
}

// Only a password that appears once in the input can be looked for afterwards.
bool Unique(const std::string& hay, const std::string& needle) {
  size_t at = hay.find(needle);
  return at != std::string::npos && hay.find(needle, at + 1) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string masked = reporter::MaskURLPasswords(text);

  if (text.find('\0') != std::string::npos) return 0;
  auto password = Password(text);
  if (!password || password->size() < 6 || password->find("xxxxx") != std::string::npos) return 0;
  if (Unique(text, *password) && WithoutMarks(masked).find(*password) != std::string::npos)
    std::abort();

  // Inside JSON the decoded text is what gets parsed; bytes that JSON cannot
  // carry as they are would make that a different URL.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return 0;
  }
  std::string request = nlohmann::json({{"method", "upgradeApp"}, {"params", {{"url", text}}}})
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string escaped = nlohmann::json(*password).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
  escaped = escaped.substr(1, escaped.size() - 2);
  if (Unique(request, escaped) &&
      WithoutMarks(reporter::MaskURLPasswords(request)).find(escaped) != std::string::npos) {
    std::abort();
  }
  return 0;
}
