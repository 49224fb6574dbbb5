// A stand-in for the MCU control board on the master side of a pty: it sends
// what the MCU sends and checks every answer of the station.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "frame_codec.h"

namespace mcusim {

template <class T>
using Result = std::expected<T, std::string>;

/// The parameter block of a ParamsQuery answer.
struct ParamBlock {
  uint32_t versionCode = 0;
  uint8_t ctrlMode = 0, lightDuration = 0, startHour = 0, endHour = 0;
  uint16_t takePhotoIntervalMinutes = 0;
  bool operator==(const ParamBlock&) const = default;
};

/// Drives one station over `fd` (the pty master; not owned). Not thread-safe:
/// one thread talks through one McuSim.
class McuSim {
 public:
  /// `log` receives one line per frame sent or received (may be empty).
  explicit McuSim(int fd, std::function<void(const std::string&)> log = {});

  // Exchanges: each sends one frame and checks the station's answer.
  /// The state word of the answer.
  Result<uint32_t> StatusPoll(uint8_t photoCode, int timeoutMs = 2000);
  /// Sends 1..24 samples (more or fewer to test refusals) and expects the acknowledgement.
  Result<void> SendGroup(std::span<const Sample> samples, int timeoutMs = 2000);
  /// Sends one sample as the reply to a request; expects no answer within quietMs.
  Result<void> SendNow(const Sample& sample, int quietMs = 200);
  /// The time of the answer.
  Result<uint32_t> TimeSync(uint32_t mcuTime, int timeoutMs = 2000);
  Result<ParamBlock> ParamsQuery(int timeoutMs = 2000);
  /// The state word of the answer.
  Result<uint32_t> PowerOffWarning(int timeoutMs = 2000);
  /// Waits for the station's request for the current sample.
  Result<void> ExpectEnvDataNowRequest(int timeoutMs = 2000);

  // Faults on the line.
  /// Random bytes without a frame end, then six end bytes that close whatever
  /// the station still holds; checks that nothing is answered within quietMs.
  Result<void> SendGarbage(size_t count, uint32_t seed, int quietMs = 200);
  /// A valid frame with one bit of its CRC flipped; expects no answer.
  Result<void> SendDamaged(Type type, std::span<const uint8_t> payload, int quietMs = 200);
  /// Writes `wire` in `pieces` parts with `gapMs` between them.
  bool WriteSplit(std::span<const uint8_t> wire, int pieces, int gapMs);

  // Raw access.
  bool Write(std::span<const uint8_t> wire);
  /// The next complete station frame (a faulty one is an error).
  Result<Frame> ReadFrame(int timeoutMs);
  /// Fails when a frame other than a sample request arrives within `ms`.
  Result<void> ExpectNoAnswer(int ms);
  /// Requests for the current sample seen while waiting for other answers.
  int PendingRequests() const { return pendingRequests_; }
  void TakePendingRequest() {
    if (pendingRequests_ > 0) --pendingRequests_;
  }

 private:
  /// Sends and waits for the answer of the same type; other requests are counted.
  Result<Frame> Exchange(Type type, std::span<const uint8_t> payload, int timeoutMs);
  void Log(const std::string& line);

  int fd_;
  std::function<void(const std::string&)> log_;
  Decoder decoder_;
  Bytes unread_;  // received bytes not yet fed to the decoder
  size_t unreadPos_ = 0;
  int pendingRequests_ = 0;
};

}  // namespace mcusim
