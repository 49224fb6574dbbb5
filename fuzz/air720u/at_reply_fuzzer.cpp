// Feeds arbitrary modem replies to every reply parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "air720u/driver/at_reply.h"

namespace {

// A positive result must equal both the wanted length and the length of the text in the buffer: an
// IMEI result of 15 passes only with 15 characters before the zero. Zero and negative results
// leave the buffer unchecked.
void checkOut(int32_t r, const char* out, size_t want) {
  if (r > 0 && (std::strlen(out) != want || static_cast<size_t>(r) != want)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);  // keeps a zero at the end
  char imei[16];
  char iccid[21];
  checkOut(air720u_parseImei(reply.c_str(), imei), imei, 15);
  checkOut(air720u_parseIccid(reply.c_str(), iccid), iccid, 20);
  int32_t creg = air720u_parseCreg(reply.c_str());
  int32_t csq = air720u_parseCsq(reply.c_str());
  if (creg > 99 || creg < -7 || csq > 99 || csq < -7) std::abort();
  int32_t cpin = air720u_parseCpin(reply.c_str());
  if (cpin != 1 && cpin != -5) std::abort();
  // The length counts the whole input, even when a zero byte ends the text earlier.
  air720u_echoOffResult(static_cast<int32_t>(size), reply.c_str());
  return 0;
}
