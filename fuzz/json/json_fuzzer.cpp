// Server JSON through parsing, record decoding and re-encoding: errors are fine,
// crashes, leaks and exceptions are not. Seeds: fuzz/json/corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = rt::json;
  auto j = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::optional<nlohmann::json> raw;
  for (const char* name : {"a", "Name", "startHour", "cmd", "params"}) {
    (void)json::Get(*j, name, s);
    (void)json::Get(*j, name, i);
    (void)json::Get(*j, name, d);
    (void)json::Get(*j, name, b);
    (void)json::GetRaw(*j, name, raw);
  }
  std::string text = json::Encode(*j);
  // Encoding a decoded value must give text that decodes to the same value.
  auto again = json::Parse(text);
  if (!again || *again != *j) __builtin_trap();
  if (raw) (void)json::Encode(*raw);
  return 0;
}
