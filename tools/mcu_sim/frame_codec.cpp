/*
 * Builds the frames sent to the station and takes apart those it returns. On the way out,
 * BuildFrame adds the CRC over the plain bytes and Escape then hides the marker values, so the
 * order of the two matters. On the way in, Decoder::Feed undoes the escapes byte by byte and
 * checks the CRC once the end byte arrives. Decoder is the part that keeps state between calls.
 * Sample supplies payload bytes in either byte order, along with repeatable test values.
 */
#include "frame_codec.h"

#include <array>

namespace mcusim {
namespace {

constexpr uint8_t kStart = 0x7D;
constexpr uint8_t kEnd = 0x7E;

// Entry i is what eight shift steps make of the byte i, so the CRC loop can take a whole byte per
// lookup. Entry 1, for example, goes from 0001 through A001 and F001 to C0C1.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) r = static_cast<uint16_t>((r & 1u) ? (r >> 1) ^ 0xA001u : r >> 1);
    table[i] = r;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

void PutBig(Bytes& out, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutLittle(Bytes& out, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint16_t Crc16Modbus(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFFu]);
  return crc;
}

Bytes BuildFrame(uint8_t type, std::span<const uint8_t> payload, uint8_t address) {
  Bytes frame;
  frame.reserve(payload.size() + 6);
  frame.push_back(kStart);
  frame.push_back(address);
  frame.push_back(type);
  for (uint8_t b : payload) frame.push_back(b);
  // The start byte is left out of the CRC. For type 02 with no payload it covers 01 02 and gives
  // E181, sent low byte first as 81 E1.
  uint16_t crc = Crc16Modbus(std::span<const uint8_t>(frame).subspan(1));
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(kEnd);
  return frame;
}

Bytes Escape(std::span<const uint8_t> frame) {
  Bytes out;
  if (frame.empty()) return out;
  out.push_back(frame.front());
  // Markers at both ends stay bare, since they delimit the frame. Writing the bound as i + 1 <
  // size avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < frame.size(); ++i) {
    if (frame[i] == 0x7D || frame[i] == 0x7E) {
      out.push_back(0x7D);
      out.push_back(frame[i] == 0x7D ? 0x5D : 0x5E);
    } else {
      out.push_back(frame[i]);
    }
  }
  // A one-byte input was already copied as the front and must not be written twice.
  if (frame.size() > 1) out.push_back(frame.back());
  return out;
}

Bytes Encode(uint8_t type, std::span<const uint8_t> payload, uint8_t address) {
  return Escape(BuildFrame(type, payload, address));
}

Bytes Sample::Wire() const {
  Bytes out;
  PutBig(out, timestamp, 4);
  // Negative values travel as two's complement: -30.0 degrees is held as -300 and goes out as FE
  // D4.
  PutBig(out, static_cast<uint16_t>(temperature), 2);
  PutBig(out, humidity, 2);
  PutBig(out, illuminance, 4);
  PutBig(out, voltage, 2);
  return out;
}

Bytes Sample::HostOrder() const {
  Bytes out;
  PutLittle(out, timestamp, 4);
  PutLittle(out, static_cast<uint16_t>(temperature), 2);
  PutLittle(out, humidity, 2);
  PutLittle(out, illuminance, 4);
  PutLittle(out, voltage, 2);
  return out;
}

// The result depends on n alone, so a run with the same numbers sends the same samples.
Sample Sample::Make(uint32_t n) {
  Sample s;
  s.timestamp = 1700000000u + n * 3600u;
  s.temperature = static_cast<int16_t>(static_cast<int>(n % 700) - 300);  // -30.0 .. 39.9
  // The modulus 1001 lets the value reach 1000, which is 100.0 %RH; n = 27 gives 999.
  s.humidity = static_cast<uint16_t>((n * 37u) % 1001u);
  s.illuminance = n * 7919u % 200000u;
  // Some values carry 7D/7E bytes on purpose, so escaping is exercised.
  if (n % 5 == 1) s.illuminance = 0x00007D7Eu + n;
  s.voltage = static_cast<uint16_t>(110 + n % 30);
  return s;
}

// Returns nothing while a frame is still growing, and one item when it ends or when a byte arrives
// outside a frame. raw_ collects bytes as received, body_ the unescaped ones without the markers.
std::optional<Decoder::Item> Decoder::Feed(uint8_t b) {
  switch (state_) {
    case State::Idle:
      if (b != kStart) return Item{std::nullopt, "byte outside a frame", Bytes{b}};
      state_ = State::Body;
      body_.clear();
      raw_.assign(1, b);
      badEscape_ = false;
      return std::nullopt;
    case State::Escaped:
      raw_.push_back(b);
      state_ = State::Body;
      if (b == 0x5D || b == 0x5E) {
        body_.push_back(b == 0x5D ? 0x7D : 0x7E);
        return std::nullopt;
      }
      // The station escapes every 7D; a bare one is a fault. Keep the byte in
      // case it ends the frame.
      badEscape_ = true;
      // The stray 7D is kept as data and the frame runs on to its end byte, so the fault is
      // reported once with all its raw bytes.
      body_.push_back(0x7D);
      if (b != kEnd) {
        body_.push_back(b);
        return std::nullopt;
      }
      break;
    case State::Body:
      raw_.push_back(b);
      if (b == 0x7D) {
        state_ = State::Escaped;
        return std::nullopt;
      }
      // A 7E inside the data arrives as 7D 5E, so a bare one can only be the end marker.
      if (b != kEnd) {
        body_.push_back(b);
        return std::nullopt;
      }
      break;
  }
  // End byte: body_ holds address, type, payload and CRC.
  state_ = State::Idle;
  Item item;
  item.raw = raw_;
  if (badEscape_) {
    item.error = "unescaped 7D inside a frame";
  } else if (body_.size() < 4) {
    item.error = "frame too short";
  } else {
    // At least four bytes are present here: address, type and two for the CRC. The length test
    // above keeps n - 2 from wrapping and the payload range valid.
    size_t n = body_.size();
    uint16_t got = static_cast<uint16_t>(body_[n - 2] | body_[n - 1] << 8);
    uint16_t want = Crc16Modbus(std::span<const uint8_t>(body_.data(), n - 2));
    if (got != want) {
      item.error = "CRC mismatch";
    } else if (body_[0] != 0x01) {
      item.error = "address is not 01";
    } else {
      Frame f;
      f.address = body_[0];
      f.type = body_[1];
      f.payload.assign(body_.begin() + 2, body_.end() - 2);
      f.raw = raw_;
      item.frame = std::move(f);
    }
  }
  return item;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

}  // namespace mcusim
