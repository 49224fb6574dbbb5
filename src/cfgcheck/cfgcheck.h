// The check of config.ini and mcuparams.ini that rtuctl runs before a station
// uses them and the station runs at every start: the files read exactly as the
// station reads them, and every place where what is written differs from what
// will be used. No finding ever shows a password (nor any value of a key that
// is not known, which may be a mistyped one).
#pragma once

#include <string>
#include <vector>

namespace cfgcheck {

struct Finding {
  /// True when the station will not start with the files as they are.
  bool fatal = false;
  std::string file;  // "config.ini" or "mcuparams.ini"
  int line = 0;      // 0: about the file or a missing setting
  std::string text;
  /// The station starts, but refuses the link this is about (or the link
  /// cannot work): said as an error.
  bool refused = false;

  /// "config.ini:12: unknown key ..." (without the line when there is none).
  std::string String() const;
};

/// Checks both files in `configDir`.
std::vector<Finding> CheckConfigDir(const std::string& configDir);
/// Checks the text of one file ("config.ini" or "mcuparams.ini"); `readError`
/// non-empty stands for a file that could not be read.
std::vector<Finding> CheckText(const std::string& file, const std::string& text,
                               const std::string& readError = {});
/// True when no finding stops the start.
bool WouldStart(const std::vector<Finding>& findings);

/// True when nothing stops the start and no link is refused.
bool WouldWork(const std::vector<Finding>& findings);

/// The name of `candidates` nearest to `name` (edit distance, letter case
/// counting little), or empty when none is close.
std::string Nearest(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace cfgcheck
