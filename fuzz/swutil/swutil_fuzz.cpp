// Input layout: byte 0 picks the operation, byte 1 the delimiter, then the key,
// the value and the record text separated by zero bytes.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "swapi/swutil.h"

// The driver library logs through the application; nothing to log here.
extern "C" void LogFromApp(const char*, const char*, int, const char*) {}

namespace {

// Unlike assert, this still aborts when NDEBUG is defined.
void Check(bool ok) {
  if (!ok) abort();
}

// Cuts off the next field and moves p past its zero, so the calls must follow the input layout.
// Without a zero the field runs to the end and later calls return empty strings.
std::string Take(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
  const uint8_t* stop = z != nullptr ? z : end;
  std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
  p = z != nullptr ? z + 1 : end;
  return s;
}

// One file per process, removed after every input (libFuzzer may end without exit handlers).
std::string TempFile() { return "/tmp/swutil_fuzz." + std::to_string(getpid()) + ".ini"; }

// Runs two lookups on the unchanged text, then one edit on a padded copy. The bits of op overlap
// in use: 0x45 selects setFieldName (top bits 1), 5 spare bytes and a flag of 1.
void FuzzRecords(uint8_t op, char delim, const std::string& key, const std::string& value,
                 const std::string& text) {
  char out[64];
  sw_str_getFieldValue(text.c_str(), static_cast<int>(text.size()), delim, key.c_str(), out,
                       sizeof out);
  sw_str_getFieldName(text.c_str(), static_cast<int>(text.size()), delim, out, sizeof out,
                      value.c_str());

  // From 0 to 63 bytes of room for growth; at 0 the buffer holds just the text and its terminator,
  // so an edit that lengthens the text has nowhere to put it.
  const size_t spare = op % 64;
  std::vector<char> buf(text.size() + spare + 1, '\0');
  std::memcpy(buf.data(), text.data(), text.size());
  const size_t before = std::strlen(buf.data());
  const int size = static_cast<int>(buf.size());
  int delta = 0;
  int rc = 0;
  switch ((op >> 6) & 3) {
    case 0:
      rc =
          sw_str_setFieldValue(buf.data(), size, delim, key.c_str(), value.c_str(), op & 1, &delta);
      break;
    case 1:
      rc = sw_str_setFieldName(buf.data(), size, delim, key.c_str(), value.c_str(), op & 1, &delta);
      break;
    case 2:
      rc = sw_str_delFieldByName(buf.data(), size, delim, key.c_str(), &delta);
      break;
    default:
      rc = sw_str_delFieldByValue(buf.data(), size, delim, value.c_str(), &delta);
      break;
  }
  // The text stays terminated, its length changes by delta, the tail stays zero.
  const size_t after = strnlen(buf.data(), buf.size());
  Check(after < buf.size());
  Check(static_cast<long>(after) - static_cast<long>(before) == delta);
  // Any result other than 1 must report no change in length.
  Check(rc == 1 || delta == 0);
  // An edit that shortens the text must also clear what it frees: going from 10 characters to 6,
  // bytes 6 to 9 have to be zero.
  for (size_t i = after; i < buf.size(); ++i) Check(buf[i] == '\0');
  // A value just written reads back.
  if (rc == 1 && ((op >> 6) & 3) == 0) {
    // Room for the value and its terminator, so the lookup cannot fail for lack of space.
    std::vector<char> got(value.size() + 1);
    const char* r = sw_str_getFieldValue(buf.data(), size, delim, key.c_str(), got.data(),
                                         static_cast<int>(got.size()));
    Check(r != nullptr);
  }
}

// Writes the text to a file, then does one lookup and one edit through the file calls. Their
// results are ignored, so only a crash or a sanitizer report counts as a failure here.
void FuzzCfgFile(uint8_t op, const std::string& key, const std::string& value,
                 const std::string& text) {
  const std::string path = TempFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // Bit 1 chooses between a named section and a null one; bits 2 and 3 choose the edit below.
  const char* section = (op & 2) != 0 ? "[S]" : nullptr;
  char out[32];
  sw_file_getCfgString(path.c_str(), section, "GetFieldValue", const_cast<char*>(key.c_str()), out,
                       sizeof out);
  switch ((op >> 2) & 3) {
    case 0:
      sw_file_setCfgString(path.c_str(), section, "SetFieldValue", key.c_str(), value.c_str(),
                           op & 1);
      break;
    case 1:
      sw_file_setCfgString(path.c_str(), section, "SetFieldName", key.c_str(), value.c_str(),
                           op & 1);
      break;
    case 2:
      sw_file_delCfgString(path.c_str(), section, "DelFieldByName", key.c_str(), nullptr);
      break;
    default:
      sw_file_delCfgString(path.c_str(), section, "DelFieldByValue", nullptr, value.c_str());
      break;
  }
  std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both selector bytes must be present; with exactly two bytes, key, value and text are all
  // empty.
  if (size < 2) return 0;
  const uint8_t op = data[0];
  const char delim = static_cast<char>(data[1]);
  const uint8_t* p = data + 2;
  const uint8_t* end = data + size;
  const std::string key = Take(p, end);
  const std::string value = Take(p, end);
  const std::string text = Take(p, end);
  FuzzRecords(op, delim, key, value, text);
  // Needs bits 4 and 5 both set, so a quarter of the op values reach the disk.
  if ((op & 0x30) == 0x30) FuzzCfgFile(op, key, value, text);
  return 0;
}
