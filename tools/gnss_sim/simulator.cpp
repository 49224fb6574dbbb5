/*
 * Plays a parsed track as NMEA output on one thread. Run() hands each step to Apply(), which
 * either changes the State, waits or writes bytes through WritePaced(), which keeps to the line
 * speed and also collects incoming bytes. A false return means a stop request or a failed write
 * and travels up to Run(), which then ends the thread. Waits go through SleepFor(), so Stop() can
 * interrupt them. Other threads see the progress through atomics and the received bytes under a
 * mutex.
 */
#include "gnss_sim/simulator.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>

namespace gnss_sim {
namespace {

constexpr double kMetresPerDegree = 6378000.0 * M_PI / 180.0;

std::tm UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return tm;
}

}  // namespace

rt::Result<Pty> OpenPty() {
  Pty pty;
  char name[256] = {};
  if (openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0)
    return rt::Fail(std::string("openpty: ") + std::strerror(errno));
  pty.slavePath = name;
  termios tio{};
  // Without raw mode the terminal would echo the sentences back to the master, where Drain() would
  // record them as sent by the station. The speed set here does not pace the output; options_.baud
  // does.
  tcgetattr(pty.slave, &tio);
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tcsetattr(pty.slave, TCSANOW, &tio);
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  fcntl(pty.master, F_SETFD, FD_CLOEXEC);
  fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
  return pty;
}

void ClosePty(Pty& pty) {
  if (pty.master >= 0) close(pty.master);
  if (pty.slave >= 0) close(pty.slave);
  pty = Pty{};
}

Simulator::Simulator(int masterFd, Track track, Options options)
    : master_(masterFd), track_(std::move(track)), options_(options), rng_(options.seed) {}

Simulator::~Simulator() { Stop(); }

void Simulator::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Simulator::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::string Simulator::Received() {
  std::lock_guard lock(receivedMu_);
  return received_;
}

void Simulator::Run(std::stop_token stop) {
  do {
    State state;
    for (const Step& step : track_)
      if (!Apply(step, state, stop)) return;
  } while (options_.loop && !stop.stop_requested());
  finished_ = true;
  // Keep taking what the station writes until stopped.
  while (SleepFor(std::chrono::milliseconds(20), stop)) Drain();
}

bool Simulator::Apply(const Step& step, State& state, std::stop_token stop) {
  if (const auto* at = std::get_if<At>(&step)) {
    state.fix.lat = at->lat;
    state.fix.lon = at->lon;
  } else if (const auto* move = std::get_if<Move>(&step)) {
    state.fix.lat += move->north / kMetresPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude, taken after the move north.
    // At 60 degrees a metre east is twice as many degrees as a metre north.
    state.fix.lon += move->east / (kMetresPerDegree * std::cos(state.fix.lat * M_PI / 180.0));
  } else if (const auto* set = std::get_if<Set>(&step)) {
    const std::string& v = set->value;
    const auto number = [&] { return std::atof(v.c_str()); };
    if (set->key == "hdop")
      state.fix.hdop = number();
    else if (set->key == "used")
      state.fix.satsUsed = static_cast<int>(number());
    else if (set->key == "gps")
      state.gps = static_cast<int>(number());
    else if (set->key == "bd")
      state.bd = static_cast<int>(number());
    else if (set->key == "quality")
      state.fix.quality = static_cast<int>(number());
    else if (set->key == "talker")
      state.fix.talker = (v == "gn" || v == "GN") ? "GN" : "GP";
    else if (set->key == "rmc")
      state.fix.rmcValid = v != "V" && v != "v";
    else if (set->key == "noise")
      state.noise = v == "1";
    else if (set->key == "split")
      state.split = v == "1";
  } else if (const auto* epochs = std::get_if<Epochs>(&step)) {
    for (int i = 0; i < epochs->count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!Epoch(state, stop)) return false;
      ++epochs_;
      // Measured from the start of the epoch, so the time spent writing counts towards the
      // interval. When writing took longer, the difference is negative and SleepFor() returns at
      // once.
      const auto next = start + std::chrono::milliseconds(options_.epochMs);
      if (!SleepFor(next - std::chrono::steady_clock::now(), stop)) return false;
    }
  } else if (const auto* garbage = std::get_if<Garbage>(&step)) {
    std::string bytes;
    while (static_cast<int>(bytes.size()) < garbage->count) {
      const char c = static_cast<char>(rng_());
      // Skipping the framing characters keeps garbage from starting or ending a sentence; skipped
      // bytes are drawn again until the count is reached.
      if (c != '$' && c != '*' && c != '\n' && c != '\r') bytes += c;
    }
    return WritePaced(bytes, stop);
  } else if (const auto* raw = std::get_if<Raw>(&step)) {
    return WritePaced(raw->bytes, stop);
  } else if (const auto* wait = std::get_if<Wait>(&step)) {
    return SleepFor(std::chrono::milliseconds(wait->ms), stop);
  }
  return !stop.stop_requested();
}

bool Simulator::Epoch(const State& state, std::stop_token stop) {
  // Taken once, so that GGA and RMC of an epoch carry the same time.
  const std::tm utc = UtcNow();
  std::vector<std::string> lines = {Gga(state.fix, utc)};
  for (auto& l : GsvGroup("GP", state.gps, 1)) lines.push_back(std::move(l));
  for (auto& l : GsvGroup("BD", state.bd, 201)) lines.push_back(std::move(l));
  if (state.noise) {
    for (auto& l : GsvGroup("GL", 3, 65)) lines.push_back(std::move(l));
    lines.push_back(Txt("ANTENNA OPEN"));
  }
  lines.push_back(Rmc(state.fix, utc));
  for (const auto& line : lines)
    if (!WriteLine(line, state.split, stop)) return false;
  return true;
}

bool Simulator::WriteLine(const std::string& line, bool split, std::stop_token stop) {
  if (!split || line.size() < 4) return WritePaced(line, stop);
  // Pieces with a pause between them, long enough for the reader to go idle.
  const size_t cut1 = 1 + rng_() % (line.size() / 2);
  // Cuts fall so that 0 < cut1 < cut2 < size and no piece is empty. With 4 bytes and cut1 at 2,
  // the divisor is 1 and cut2 is 3; much shorter lines would make it 0, hence the size check
  // above.
  const size_t cut2 = cut1 + 1 + rng_() % (line.size() - cut1 - 1);
  const size_t cuts[] = {0, cut1, cut2, line.size()};
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && !SleepFor(std::chrono::milliseconds(15), stop)) return false;
    if (!WritePaced(line.substr(cuts[i], cuts[i + 1] - cuts[i]), stop)) return false;
  }
  return true;
}

bool Simulator::WritePaced(const std::string& bytes, std::stop_token stop) {
  // 8N1 framing: ten bit times per byte.
  const auto byteTime = options_.baud > 0
                            ? std::chrono::nanoseconds(10'000'000'000LL / options_.baud)
                            : std::chrono::nanoseconds(0);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const auto now = std::chrono::steady_clock::now();
    // lineFree_ is when the bytes written so far would have left the wire. At 9600 baud a byte
    // takes about 1.04 ms, so a slice of 8 moves it on by 8.3 ms. Lags of up to 50 ms are caught
    // up, longer ones are forgotten.
    if (lineFree_ < now - std::chrono::milliseconds(50)) lineFree_ = now;  // no bursts after idling
    if (!SleepFor(lineFree_ - now, stop)) return false;
    const size_t slice = std::min<size_t>(options_.baud > 0 ? 8 : 4096, bytes.size() - pos);
    const ssize_t n = write(master_, bytes.data() + pos, slice);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // A full pty buffer means nobody reads: the bytes are lost, as on a real line.
    const size_t done = n > 0 ? static_cast<size_t>(n) : slice;
    pos += done;
    // Lost bytes still use up line time below, but only those the pty took are counted as sent.
    sent_ += n > 0 ? static_cast<uint64_t>(n) : 0;
    lineFree_ += byteTime * static_cast<int64_t>(done);
    Drain();
  }
  return true;
}

bool Simulator::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds(0)) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local condition variable and the predicate stays false, so the wait ends
  // only at the timeout or on a stop request.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Simulator::Drain() {
  char buffer[512];
  for (;;) {
    // The loop relies on a non-blocking master, where an empty line makes read fail. On a blocking
    // one it would hang here, and Stop() with it.
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return;
    std::lock_guard lock(receivedMu_);
    received_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace gnss_sim
