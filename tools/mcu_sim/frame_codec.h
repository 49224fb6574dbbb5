// The MCU side of the board frame protocol: encoding what the MCU sends and
// decoding what the station answers. Written apart from the station's driver on
// purpose, so that a mistake on one side is not repeated on the other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mcusim {

enum class Type : uint8_t {
  StatusPoll = 0x01,
  EnvDataGroup = 0x02,
  TimeSync = 0x03,
  ParamsQuery = 0x04,
  EnvDataNow = 0x05,
  PowerOffWarning = 0x06,
};

using Bytes = std::vector<uint8_t>;

/// CRC-16/MODBUS (reflected 0x8005, start 0xFFFF, no final xor), table driven.
uint16_t Crc16Modbus(std::span<const uint8_t> data);

/// The unescaped frame: 7D, address, type, payload, CRC low, CRC high, 7E.
Bytes BuildFrame(uint8_t type, std::span<const uint8_t> payload, uint8_t address = 0x01);
/// Escapes every byte between the first and the last (7D -> 7D 5D, 7E -> 7D 5E).
Bytes Escape(std::span<const uint8_t> frame);
/// BuildFrame, then Escape: the bytes as they go on the wire.
Bytes Encode(uint8_t type, std::span<const uint8_t> payload, uint8_t address = 0x01);
inline Bytes Encode(Type type, std::span<const uint8_t> payload) {
  return Encode(static_cast<uint8_t>(type), payload);
}

/// One environment sample as the MCU measures it.
struct Sample {
  uint32_t timestamp = 0;
  int16_t temperature = 0;   // 0.1 degree Celsius
  uint16_t humidity = 0;     // 0.1 %RH
  uint32_t illuminance = 0;  // lux
  uint16_t voltage = 0;      // 0.1 V

  /// The 14 wire bytes, every field big-endian.
  Bytes Wire() const;
  /// The 14 bytes the station hands to its application: every field little-endian.
  Bytes HostOrder() const;
  /// A varied sample derived from `n`.
  static Sample Make(uint32_t n);
  bool operator==(const Sample&) const = default;
};

/// A decoded station frame.
struct Frame {
  uint8_t address = 0;
  uint8_t type = 0;
  Bytes payload;
  Bytes raw;  // the bytes as received, escapes included
};

/// Splits the station's byte stream into frames. Bytes outside a frame, a bad
/// escape, a short frame, a wrong CRC or address are reported as errors.
class Decoder {
 public:
  struct Item {
    std::optional<Frame> frame;
    std::string error;  // set when frame is empty
    Bytes raw;
  };
  /// Feeds one byte; an item once a frame (or a fault) is complete.
  std::optional<Item> Feed(uint8_t b);
  /// True while a frame is partly received.
  bool InFrame() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Body, Escaped };
  State state_ = State::Idle;
  Bytes body_;
  Bytes raw_;
  bool badEscape_ = false;
};

/// Lower-case hex without separators.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace mcusim
