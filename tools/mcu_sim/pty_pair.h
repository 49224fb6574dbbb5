// A raw pty pair: the master for the simulator, the slave path for the station.
#pragma once

#include <string>

namespace mcusim {

class Pty {
 public:
  /// Opens a pair with the slave in raw mode; check Ok().
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return master_ >= 0; }
  int Master() const { return master_; }
  /// The slave stays open here so the master never sees a hang-up.
  const std::string& SlavePath() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace mcusim
