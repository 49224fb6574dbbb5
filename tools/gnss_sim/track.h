// The scripted track a simulated receiver follows.
//
// One command per line, '#' starts a comment:
//   at lat=<deg> lon=<deg>        place the antenna (decimal degrees)
//   move north=<m> east=<m>       jump by metres
//   set <key>=<value>...          hdop, used, gps, bd (satellites in view per
//                                 constellation), quality, talker=gp|gn,
//                                 rmc=A|V, noise=0|1 (GLGSV and GPTXT lines),
//                                 split=0|1 (lines written in pieces)
//   epochs <n>                    n one-second outputs: GGA, GSV groups, RMC
//   garbage <n>                   n random bytes without '$', '*' or line ends
//   raw <text>                    bytes as written, with \r \n \xHH escapes
//   wait <ms>                     silence
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "runtime/error.h"

namespace gnss_sim {

struct At {
  double lat, lon;
};
struct Move {
  double north, east;
};
struct Set {
  std::string key, value;
};
struct Epochs {
  int count;
};
struct Garbage {
  int count;
};
struct Raw {
  std::string bytes;
};
struct Wait {
  int ms;
};

using Step = std::variant<At, Move, Set, Epochs, Garbage, Raw, Wait>;
using Track = std::vector<Step>;

rt::Result<Track> ParseTrack(const std::string& script);

/// Built-in scripts by name ("steady", "mixed"); empty when unknown.
std::string BuiltinScript(const std::string& name);

}  // namespace gnss_sim
