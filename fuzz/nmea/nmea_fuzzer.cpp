// Arbitrary bytes fed to nmea_parse in pieces of arbitrary size: the parser must
// never read or write outside its buffer and must keep its bookkeeping sane.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nmea/nmea.h"

// The driver library logs through the application; nothing to log here.
extern "C" void LogFromApp(const char*, const char*, int, const char*) {}

namespace {

void ignore(const char* text, int length) {
  // Touch every byte so that a bad length shows up under ASan.
  volatile char sink = 0;
  for (int i = 0; i < length; ++i) sink = static_cast<char>(sink ^ text[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  nmea_property* property = nmea_get_property();
  property->trace_func = input.ConsumeBool() ? ignore : nullptr;
  property->error_func = input.ConsumeBool() ? ignore : nullptr;
  property->parse_buffer_size = input.ConsumeBool() ? 256 : NMEA_PARSE_BUFFER_SIZE;

  nmea_parser parser;
  if (nmea_parser_init(&parser) != 1) return 0;
  nmea_info info;
  nmea_zero_INFO(&info);
  while (input.remaining_bytes() > 0) {
    const size_t n = input.ConsumeIntegralInRange<size_t>(0, 3000);
    std::vector<char> piece = input.ConsumeBytes<char>(n);
    const int merged = nmea_parse(&parser, piece.data(), static_cast<int>(piece.size()), &info);
    if (merged < 0 || parser.buffer_used < 0 || parser.buffer_used > parser.buffer_size ||
        parser.head != nullptr)
      std::abort();
    nmea_pos here;
    nmea_info2pos(&info, &here);
    const nmea_pos origin = {0, 0};
    (void)nmea_distance(&origin, &here);
  }
  nmea_parser_destroy(&parser);
  return 0;
}
