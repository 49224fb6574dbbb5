/*
 * Imitates a modem on the master side of a pty. One worker thread reads bytes, gathers them into
 * command lines, looks up the reply and queues its parts with due times; the same loop writes the
 * parts once they are due. It can also follow a power line in a file, which takes the modem off
 * the line and brings it back after a set time. Other threads change or read the state through the
 * public methods under the same mutex, while pty writes and the presence hook run outside it.
 */
#include "modem_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace modemsim {

std::map<std::string, Reply> NormalReplies() {
  return {
      {"ATE0", {{"\r\nOK\r\n"}}},
      {"AT+CGSN", {{"\r\n866714041234565\r\n\r\nOK\r\n"}}},
      {"AT+CREG?", {{"\r\n+CREG: 0,1\r\n\r\nOK\r\n"}}},
      {"AT+CSQ", {{"\r\n+CSQ: 24,99\r\n\r\nOK\r\n"}}},
      {"AT+CPIN?", {{"\r\n+CPIN: READY\r\n\r\nOK\r\n"}}},
      {"AT+ICCID", {{"\r\n+ICCID: 89860321245512345678\r\n\r\nOK\r\n"}}},
  };
}

ModemSim::ModemSim() : replies_(NormalReplies()) {
  char name[PATH_MAX] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  slavePath_ = name;
  termios tio{};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

ModemSim::~ModemSim() {
  // The worker polls and writes master_, so it has to end before the descriptor is closed.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  close(master_);
  close(slave_);
}

void ModemSim::SetReply(const std::string& command, Reply reply) {
  std::lock_guard lk(mu_);
  replies_[command] = std::move(reply);
}

void ModemSim::SetEcho(bool on) {
  std::lock_guard lk(mu_);
  echo_ = on;
}

void ModemSim::SetSilentUntilRepower(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}

void ModemSim::SendUnsolicited(const std::string& bytes) {
  std::lock_guard lk(mu_);
  // Joins the end of the queue, so a delayed reply ahead of it holds these bytes back too.
  pending_.push_back({Clock::now(), bytes});
}

void ModemSim::WatchPower(const std::string& valuePath, int offMs,
                          std::function<void(bool)> presence) {
  std::lock_guard lk(mu_);
  valuePath_ = valuePath;
  offMs_ = offMs;
  presence_ = std::move(presence);
  // lastValue_ may still hold a 1 from an earlier file; a new 1 must be read before a 0 counts as
  // a cycle.
  sawHigh_ = false;
}

void ModemSim::StartAbsent() {
  std::function<void(bool)> tell;
  {
    std::lock_guard lk(mu_);
    present_ = false;
    // No return is scheduled, so the modem stays away until the power line completes a cycle.
    comingBack_ = false;
    pending_.clear();
    tell = presence_;
  }
  if (tell) tell(false);
}

std::vector<std::string> ModemSim::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

bool ModemSim::Present() const {
  std::lock_guard lk(mu_);
  return present_;
}

int ModemSim::PowerCycles() const {
  std::lock_guard lk(mu_);
  return powerCycles_;
}

void ModemSim::writeAll(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void ModemSim::onLine(const std::string& line, Clock::time_point now) {
  commands_.push_back(line);
  if (silent_) return;
  auto it = replies_.find(line);
  Reply reply = it != replies_.end() ? it->second : Reply{{"\r\nERROR\r\n"}};
  Clock::time_point due = now;
  // Delays add up from part to part: 0, 100 and 50 ms fall due 0, 100 and 150 ms after the
  // command.
  for (const Chunk& c : reply) {
    due += std::chrono::milliseconds(c.delayMs);
    pending_.push_back({due, c.bytes});
  }
  // The echo of ATE0 itself is already queued. An empty reply stands for silence and leaves the
  // echo on.
  if (line == "ATE0" && !reply.empty()) echo_ = false;
}

void ModemSim::onByte(char c, Clock::time_point now) {
  if (!present_) return;
  // The echo takes the same queue as the replies, so it goes out before the answer to its line.
  if (echo_ && !silent_) pending_.push_back({now, std::string(1, c)});
  if (c == '\n') return;
  if (c != '\r') {
    if (line_.size() < 4096) line_.push_back(c);
    return;
  }
  std::string line;
  line.swap(line_);
  if (!line.empty()) onLine(line, now);
}

void ModemSim::pollPower(Clock::time_point now) {
  std::string value;
  {
    std::ifstream in(valuePath_);
    if (!(in >> value)) return;
  }
  if (value == "1") sawHigh_ = true;
  // A cycle is a 1 followed by a 0, so a file that reads 0 from the start triggers nothing. A
  // further cycle while the modem is away is counted and moves the return: with offMs_ at 3000 it
  // comes 3 s after the latest such 0.
  if (value == "0" && lastValue_ == "1" && sawHigh_) {
    sawHigh_ = false;
    ++powerCycles_;
    if (present_) setPresent(false);
    comingBack_ = true;
    backAt_ = now + std::chrono::milliseconds(offMs_);
  }
  lastValue_ = value;
}

// Called with mu_ held; the presence hook runs after the lock is released.
void ModemSim::setPresent(bool present) {
  present_ = present;
  pending_.clear();
  line_.clear();
  if (present) {
    echo_ = true;
    silent_ = false;
  }
}

void ModemSim::run(std::stop_token st) {
  Clock::time_point nextPowerPoll = Clock::now();
  while (!st.stop_requested()) {
    pollfd p{master_, POLLIN, 0};
    // The 5 ms limit lets due replies, power polls and a stop request be handled when no input
    // comes.
    int r = poll(&p, 1, 5);
    std::vector<bool> events;
    std::function<void(bool)> tell;
    std::vector<std::string> out;
    {
      std::lock_guard lk(mu_);
      Clock::time_point now = Clock::now();
      if (r > 0 && (p.revents & POLLIN)) {
        char buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) onByte(buf[i], now);
      }
      if (!valuePath_.empty() && now >= nextPowerPoll) {
        bool before = present_;
        pollPower(now);
        if (before != present_) events.push_back(present_);
        nextPowerPoll = now + std::chrono::milliseconds(20);
      }
      if (comingBack_ && now >= backAt_) {
        comingBack_ = false;
        setPresent(true);
        events.push_back(true);
      }
      // Replies go out in order: a part waits for every part queued before it.
      while (!pending_.empty() && pending_.front().due <= now) {
        if (present_) out.push_back(std::move(pending_.front().bytes));
        pending_.erase(pending_.begin());
      }
      tell = presence_;
    }
    // Writing without the lock keeps a blocked write from stalling callers of the public methods.
    for (const std::string& bytes : out) writeAll(bytes);
    if (tell) {
      for (bool present : events) tell(present);
    }
  }
}

}  // namespace modemsim
