// Arbitrary bytes fed to nmea_parse in pieces of arbitrary size: the parser must
// never read or write outside its buffer and must keep its bookkeeping sane.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nmea/nmea.h"

// The driver library logs through the application; nothing to log here.
extern "C" void LogFromApp(const char*, const char*, int, const char*) {}

namespace {

// Splits the input the way libFuzzer's FuzzedDataProvider does (choices from
// the end, bytes from the front), without needing clang's header, so that the
// replay program builds with any compiler.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t remaining() const { return size_; }
  bool TakeBool() { return (TakeBack() & 1) != 0; }
  // A length from 0 to 3000, from two bytes at the end.
  size_t TakeLength() {
    unsigned v = TakeBack();
    v = (v << 8) | TakeBack();
    return v % 3001;
  }
  std::vector<char> TakeBytes(size_t n) {
    n = n < size_ ? n : size_;
    std::vector<char> out(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return out;
  }

 private:
  unsigned TakeBack() {
    if (size_ == 0) return 0;
    --size_;
    return data_[size_];
  }
  const uint8_t* data_;
  size_t size_;
};

void ignore(const char* text, int length) {
  // Touch every byte so that a bad length shows up under ASan.
  volatile char sink = 0;
  for (int i = 0; i < length; ++i) sink = static_cast<char>(sink ^ text[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  nmea_property* property = nmea_get_property();
  property->trace_func = input.TakeBool() ? ignore : nullptr;
  property->error_func = input.TakeBool() ? ignore : nullptr;
  property->parse_buffer_size = input.TakeBool() ? 256 : NMEA_PARSE_BUFFER_SIZE;

  nmea_parser parser;
  if (nmea_parser_init(&parser) != 1) return 0;
  nmea_info info;
  nmea_zero_INFO(&info);
  while (input.remaining() > 0) {
    std::vector<char> piece = input.TakeBytes(input.TakeLength());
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
