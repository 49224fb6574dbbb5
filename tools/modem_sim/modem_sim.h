// A stand-in for the Air720U modem on a pty master: answers the AT commands the
// station uses with scriptable replies and follows the modem's power line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modemsim {

/// Part of a reply, written `delayMs` after the previous part.
struct Chunk {
  std::string bytes;
  int delayMs = 0;
};
using Reply = std::vector<Chunk>;  // empty: the modem stays silent

/// Canned replies of a healthy modem with a SIM.
std::map<std::string, Reply> NormalReplies();

class ModemSim {
 public:
  /// Opens the pty; its slave is made raw and kept open, so the master never
  /// sees a hang-up while nobody else has the port open. Throws on failure.
  ModemSim();
  ~ModemSim();
  ModemSim(const ModemSim&) = delete;
  ModemSim& operator=(const ModemSim&) = delete;

  const std::string& SlavePath() const { return slavePath_; }

  /// Replaces the reply to one command (the line without its "\r").
  void SetReply(const std::string& command, Reply reply);
  /// Echo of received bytes; on at start and after every power cycle.
  void SetEcho(bool on);
  /// Answers nothing until the next power cycle.
  void SetSilentUntilRepower(bool silent);
  /// Writes bytes at once, as an unsolicited result code would come.
  void SendUnsolicited(const std::string& bytes);
  /// Watches a GPIO value file: after it goes "1" and then "0" the modem drops
  /// off for `offMs` and comes back with its echo on. `presence` (may be empty)
  /// is told when the modem leaves (false) and comes back (true).
  void WatchPower(const std::string& valuePath, int offMs, std::function<void(bool)> presence);
  /// Starts absent, as a modem that is powered off, until the next power cycle.
  void StartAbsent();

  /// Command lines received so far.
  std::vector<std::string> Commands() const;
  bool Present() const;
  int PowerCycles() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    std::string bytes;
  };
  void run(std::stop_token st);
  void onByte(char c, Clock::time_point now);
  void onLine(const std::string& line, Clock::time_point now);
  void pollPower(Clock::time_point now);
  void writeAll(const std::string& bytes);
  void setPresent(bool present);

  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Reply> replies_;
  std::vector<Pending> pending_;
  std::vector<std::string> commands_;
  std::string line_;
  bool echo_ = true;
  bool silent_ = false;
  bool present_ = true;
  std::string valuePath_;
  int offMs_ = 3000;
  std::function<void(bool)> presence_;
  std::string lastValue_ = "0";
  bool sawHigh_ = false;
  Clock::time_point backAt_{};
  bool comingBack_ = false;
  int powerCycles_ = 0;

  std::jthread thread_;
};

}  // namespace modemsim
