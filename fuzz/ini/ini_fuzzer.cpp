// INI parser fuzzer: any text either fails to parse or parses into a document
// whose written form parses back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ini = rt::Ini::Parse(text);
  if (!ini) return 0;
  for (const auto& name : ini->SectionNames()) {
    const rt::IniSection* s = ini->Find(name);
    for (const auto& key : s->Keys()) {
      int64_t i = 0;
      bool b = false;
      (void)s->GetInt(key, i);
      (void)s->GetBool(key, b);
    }
  }
  const std::string once = ini->ToString();
  auto again = rt::Ini::Parse(once);
  if (!again || again->ToString() != once) std::abort();
  for (const auto& name : ini->SectionNames()) {
    for (const auto& key : ini->Find(name)->Keys()) {
      if (*ini->Find(name)->Value(key) != *again->Find(name)->Value(key)) std::abort();
    }
  }
  return 0;
}
