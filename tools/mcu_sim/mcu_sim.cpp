/*
 * Plays the board's side of the line: writes frames to a descriptor and judges what the station
 * sends back. Commands that expect a reply go through Exchange, which writes, then reads until a
 * frame of the same type arrives; the others write and then use ExpectNoAnswer to confirm silence.
 * The station may ask for a sample at any moment, so both paths count such requests in
 * pendingRequests_ for ExpectEnvDataNowRequest to use up later. Unread bytes and the decoder state
 * also carry over between calls, and nothing is locked, so calls must not overlap.
 */
#include "mcu_sim.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

namespace mcusim {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero because poll takes a negative timeout as "wait forever".
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads four bytes without a bounds check; the callers here test the payload size first.
uint32_t Big32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

const char* TypeName(uint8_t type) {
  switch (type) {
    case 0x01:
      return "StatusPoll";
    case 0x02:
      return "EnvDataGroup";
    case 0x03:
      return "TimeSync";
    case 0x04:
      return "ParamsQuery";
    case 0x05:
      return "EnvDataNow";
    case 0x06:
      return "PowerOffWarning";
    default:
      return "unknown";
  }
}

}  // namespace

McuSim::McuSim(int fd, std::function<void(const std::string&)> log)
    : fd_(fd), log_(std::move(log)) {}

void McuSim::Log(const std::string& line) {
  if (log_) log_(line);
}

bool McuSim::Write(std::span<const uint8_t> wire) {
  // A line nobody reads fills up; give up rather than hang.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  size_t done = 0;
  while (done < wire.size()) {
    ssize_t n = ::write(fd_, wire.data() + done, wire.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN comes from a non-blocking descriptor whose buffer is full. The two seconds cover the
    // whole buffer, not each attempt; once they are over, EAGAIN falls through to the failure
    // below.
    if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) {
      Log("write failed: the line does not take more bytes");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool McuSim::WriteSplit(std::span<const uint8_t> wire, int pieces, int gapMs) {
  if (pieces < 1) pieces = 1;
  // Rounded up so that no more than the asked number of pieces results: 7 bytes in 3 pieces go as
  // 3, 3 and 1. Short input can give fewer, as 4 bytes in 3 pieces go as 2 and 2.
  size_t step = (wire.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  for (size_t at = 0; at < wire.size(); at += step) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    if (!Write(wire.subspan(at, std::min(step, wire.size() - at)))) return false;
  }
  return true;
}

// Returns one frame or one fault per call. Bytes read beyond it stay in unread_ and are served
// first next time, before the descriptor is touched.
Result<Frame> McuSim::ReadFrame(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    while (unreadPos_ < unread_.size()) {
      auto item = decoder_.Feed(unread_[unreadPos_++]);
      if (!item) continue;
      if (!item->frame) {
        Log("recv fault " + Hex(item->raw) + ": " + item->error);
        return std::unexpected(item->error + " (" + Hex(item->raw) + ")");
      }
      Log(std::string("recv ") + TypeName(item->frame->type) + " " + Hex(item->frame->raw));
      return std::move(*item->frame);
    }
    unread_.clear();
    unreadPos_ = 0;
    pollfd p{fd_, POLLIN, 0};
    // With no time left this still polls once, so bytes already waiting are picked up.
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    // A half-received frame stays in the decoder, and a later call can complete it. The two texts
    // matter: ExpectNoAnswer treats an error as silence when it begins with "no answer".
    if (r <= 0) return std::unexpected(decoder_.InFrame() ? "answer incomplete" : "no answer");
    uint8_t chunk[512];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO: the slave side is closed (no station on the line yet).
    if (n <= 0) {
      // On a closed line poll returns at once, so without this short sleep the loop would spin
      // until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, RemainingMs(deadline))));
      if (RemainingMs(deadline) == 0) return std::unexpected("no answer (line closed)");
      continue;
    }
    unread_.assign(chunk, chunk + n);
  }
}

Result<void> McuSim::ExpectNoAnswer(int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    int left = RemainingMs(deadline);
    // With ms = 0 nothing is read at all, and whatever the station sent is left for the next read.
    if (left == 0) return {};
    auto f = ReadFrame(left);
    if (!f) {
      // The prefix match also takes in "no answer (line closed)". Faults and incomplete frames do
      // not match, so stray bytes count as a failure.
      if (f.error().rfind("no answer", 0) == 0) return {};
      return std::unexpected("unexpected bytes: " + f.error());
    }
    // An EnvDataNow frame without payload is the station asking for a sample, not an answer. It is
    // counted, and the wait goes on with the time that remains.
    if (f->type == static_cast<uint8_t>(Type::EnvDataNow) && f->payload.empty()) {
      ++pendingRequests_;
      continue;
    }
    return std::unexpected(std::string("unexpected answer ") + TypeName(f->type) + " " +
                           Hex(f->raw));
  }
}

Result<Frame> McuSim::Exchange(Type type, std::span<const uint8_t> payload, int timeoutMs) {
  Bytes wire = Encode(type, payload);
  Log(std::string("send ") + TypeName(static_cast<uint8_t>(type)) + " " + Hex(wire));
  if (!Write(wire)) return std::unexpected("write failed");
  // The clock starts after the write and is shared by all reads below, so sample requests arriving
  // in between do not extend the wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    auto f = ReadFrame(RemainingMs(deadline));
    if (!f)
      return std::unexpected(std::string(TypeName(static_cast<uint8_t>(type))) + ": " + f.error());
    if (f->type == static_cast<uint8_t>(Type::EnvDataNow) && f->payload.empty()) {
      ++pendingRequests_;
      continue;
    }
    // A frame of another type ends the exchange as an error and is consumed, so the next call will
    // not see it again.
    if (f->type != static_cast<uint8_t>(type))
      return std::unexpected(std::string("answer of type ") + TypeName(f->type) + " to " +
                             TypeName(static_cast<uint8_t>(type)));
    return f;
  }
}

Result<uint32_t> McuSim::StatusPoll(uint8_t photoCode, int timeoutMs) {
  const uint8_t payload[] = {photoCode};
  auto f = Exchange(Type::StatusPoll, payload, timeoutMs);
  if (!f) return std::unexpected(f.error());
  if (f->payload.size() != 4) return std::unexpected("StatusPoll answer is not 4 bytes");
  uint32_t state = Big32(f->payload, 0);
  // Bits 0 to 5 may be set: 0x3F passes and 0x40 is refused.
  if (state >> 6) return std::unexpected("StatusPoll answer sets bits above 5");
  return state;
}

Result<void> McuSim::SendGroup(std::span<const Sample> samples, int timeoutMs) {
  Bytes payload;
  // Each sample adds 14 bytes, so 24 of them make a payload of 336. The number of samples is not
  // limited here.
  for (const Sample& s : samples) {
    Bytes w = s.Wire();
    payload.insert(payload.end(), w.begin(), w.end());
  }
  auto f = Exchange(Type::EnvDataGroup, payload, timeoutMs);
  if (!f) return std::unexpected(f.error());
  static const Bytes kAck = {0x7D, 0x01, 0x02, 0x81, 0xE1, 0x7E};
  // Comparing the raw bytes checks the empty payload, the CRC and the escaping in one step.
  if (f->raw != kAck) return std::unexpected("EnvDataGroup acknowledgement is " + Hex(f->raw));
  return {};
}

Result<void> McuSim::SendNow(const Sample& sample, int quietMs) {
  Bytes wire = Encode(Type::EnvDataNow, sample.Wire());
  Log("send EnvDataNow " + Hex(wire));
  if (!Write(wire)) return std::unexpected("write failed");
  // The station is not meant to reply to a sample, so success means that nothing but sample
  // requests came within quietMs.
  return ExpectNoAnswer(quietMs);
}

Result<uint32_t> McuSim::TimeSync(uint32_t mcuTime, int timeoutMs) {
  // Highest byte first, as in Sample::Wire: 1700000000 goes out as 65 53 F1 00.
  const uint8_t payload[] = {static_cast<uint8_t>(mcuTime >> 24),
                             static_cast<uint8_t>(mcuTime >> 16),
                             static_cast<uint8_t>(mcuTime >> 8), static_cast<uint8_t>(mcuTime)};
  auto f = Exchange(Type::TimeSync, payload, timeoutMs);
  if (!f) return std::unexpected(f.error());
  if (f->payload.size() != 4) return std::unexpected("TimeSync answer is not 4 bytes");
  return Big32(f->payload, 0);
}

Result<ParamBlock> McuSim::ParamsQuery(int timeoutMs) {
  const uint8_t payload[] = {0, 0, 0, 0};
  auto f = Exchange(Type::ParamsQuery, payload, timeoutMs);
  if (!f) return std::unexpected(f.error());
  if (f->payload.size() != 10) return std::unexpected("ParamsQuery answer is not 10 bytes");
  const Bytes& p = f->payload;
  ParamBlock b;
  b.versionCode = Big32(p, 0);
  b.ctrlMode = p[4];
  b.lightDuration = p[5];
  b.startHour = p[6];
  b.endHour = p[7];
  // Highest byte first, so 01 2C reads as 300.
  b.takePhotoIntervalMinutes = static_cast<uint16_t>(p[8] << 8 | p[9]);
  return b;
}

Result<uint32_t> McuSim::PowerOffWarning(int timeoutMs) {
  const uint8_t payload[] = {0x01};
  auto f = Exchange(Type::PowerOffWarning, payload, timeoutMs);
  if (!f) return std::unexpected(f.error());
  if (f->payload.size() != 4) return std::unexpected("PowerOffWarning answer is not 4 bytes");
  return Big32(f->payload, 0);
}

Result<void> McuSim::ExpectEnvDataNowRequest(int timeoutMs) {
  // A request counted during an earlier exchange has already been read from the line, so it must
  // be used up here before waiting for a new one.
  if (pendingRequests_ > 0) {
    --pendingRequests_;
    return {};
  }
  auto f = ReadFrame(timeoutMs);
  if (!f) return std::unexpected("EnvDataNow request: " + f.error());
  static const Bytes kRequest = {0x7D, 0x01, 0x05, 0xC0, 0x23, 0x7E};
  if (f->raw != kRequest) return std::unexpected("expected the sample request, got " + Hex(f->raw));
  return {};
}

Result<void> McuSim::SendGarbage(size_t count, uint32_t seed, int quietMs) {
  // The same seed and count give the same bytes, so a run can be repeated.
  std::mt19937 rng(seed);
  Bytes junk(count);
  for (auto& b : junk) {
    // A 7E is drawn again so that the junk cannot end a frame early; 7D stays possible and may
    // open one.
    do b = static_cast<uint8_t>(rng());
    while (b == 0x7E);
  }
  // Six end bytes close whatever the station holds, so the next frame is clean.
  junk.insert(junk.end(), 6, 0x7E);
  Log("send garbage " + Hex(junk));
  if (!Write(junk)) return std::unexpected("write failed");
  return ExpectNoAnswer(quietMs);
}

Result<void> McuSim::SendDamaged(Type type, std::span<const uint8_t> payload, int quietMs) {
  Bytes frame = BuildFrame(static_cast<uint8_t>(type), payload);
  // The last three bytes are CRC low, CRC high and the end marker. The flip has to come before
  // Escape, which can shift positions and must see the new value: 7F would turn into 7E and then
  // need escaping.
  frame[frame.size() - 3] ^= 0x01;  // low CRC byte
  Bytes wire = Escape(frame);
  Log("send damaged " + Hex(wire));
  if (!Write(wire)) return std::unexpected("write failed");
  return ExpectNoAnswer(quietMs);
}

}  // namespace mcusim
