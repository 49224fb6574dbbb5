/*
 * Turns a line-based script into an ordered list of typed steps, and holds two ready-made scripts
 * in the same language. ParseTrack strips the comment from a line, takes the first word as the
 * command, and reads the rest as raw text, a single count or key=value pairs. The first bad line
 * ends the parse with an error carrying its line number, so a caller gets a whole track or none.
 * Setting names are checked here, but their values are passed on as plain text.
 */
#include "gnss_sim/track.h"

#include <cstdlib>
#include <set>
#include <sstream>

namespace gnss_sim {
namespace {

bool ToDouble(const std::string& text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  // strtod must stop exactly at the terminator, so "10m" is refused. Empty text needs its own test
  // because there the end pointer also rests on the terminator.
  return !text.empty() && *end == '\0';
}

bool ToInt(const std::string& text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The range is checked while the value is still a long, so the cast to int below cannot lose
  // digits. Zero is accepted, and *out keeps its old value on failure.
  if (text.empty() || *end != '\0' || v < 0 || v > 100000000) return false;
  *out = static_cast<int>(v);
  return true;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'r')
      out += '\r';
    else if (c == 'n')
      out += '\n';
    else if (c == 'x' && i + 2 < text.size()) {
      // Here i is at the 'x' and two characters follow, so \x41 becomes 'A'. With fewer than two
      // left, the last branch applies and "\x4" yields "x4".
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

}  // namespace

rt::Result<Track> ParseTrack(const std::string& script) {
  static const std::set<std::string> kKeys = {"hdop",   "used", "gps",   "bd",   "quality",
                                              "talker", "rmc",  "noise", "split"};
  Track track;
  std::istringstream lines(script);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const auto bad = [&](const std::string& why) {
      return rt::Fail("line " + std::to_string(number) + ": " + why);
    };
    // The cut comes before the command is known, so it applies to raw text too: a '#' byte there
    // has to be written \x23.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string command;
    if (!(words >> command)) continue;
    if (command == "raw") {
      std::string rest;
      std::getline(words >> std::ws, rest);
      track.push_back(Raw{Unescape(rest)});
      continue;
    }
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    if (command == "epochs" || command == "garbage" || command == "wait") {
      int n = 0;
      if (args.size() != 1 || !ToInt(args[0], &n)) return bad("expects one count");
      if (command == "epochs")
        track.push_back(Epochs{n});
      else if (command == "garbage")
        track.push_back(Garbage{n});
      else
        track.push_back(Wait{n});
      continue;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& a : args) {
      const size_t eq = a.find('=');
      if (eq == std::string::npos) return bad("expects key=value, got " + a);
      // Only the first '=' splits, so the value may be empty or hold further '=' signs.
      pairs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    }
    if (command == "at" || command == "move") {
      double v[2] = {0, 0};
      const char* names[2] = {command == "at" ? "lat" : "north", command == "at" ? "lon" : "east"};
      for (const auto& [k, value] : pairs) {
        // The index picks the slot in v, and -1 marks a foreign key. A key left out keeps its 0,
        // so "move north=10" becomes Move{10, 0}; a repeated key takes the later value.
        const int i = k == names[0] ? 0 : k == names[1] ? 1 : -1;
        if (i < 0 || !ToDouble(value, &v[i])) return bad("bad " + k);
      }
      if (command == "at")
        track.push_back(At{v[0], v[1]});
      else
        track.push_back(Move{v[0], v[1]});
    } else if (command == "set") {
      for (const auto& [k, value] : pairs) {
        if (!kKeys.contains(k)) return bad("unknown setting " + k);
        // Each pair becomes a step of its own, in written order.
        track.push_back(Set{k, value});
      }
    } else {
      return bad("unknown command " + command);
    }
  }
  return track;
}

std::string BuiltinScript(const std::string& name) {
  if (name == "steady")
    return "at lat=31.123456 lon=121.654321\n"
           "set hdop=0.9 used=9 gps=8 bd=6 talker=gn\n"
           "epochs 100000000\n";
  if (name == "mixed")
    return "# a receiver's morning: cold start, a fix, noise, jumps and a weak spell\n"
           "at lat=31.123456 lon=121.654321\n"
           "set quality=0 rmc=V gps=3 bd=0\n"
           "epochs 2\n"
           "set quality=1 rmc=A hdop=0.9 used=9 gps=8 bd=6 noise=1\n"
           "epochs 3\n"
           "garbage 40\n"
           "raw \\r\\n\n"
           "set split=1 talker=gn\n"
           "epochs 2\n"
           "move north=10\n"
           "epochs 2\n"
           "set hdop=2.6 gps=3 bd=1 split=0\n"
           "epochs 3\n"
           "set hdop=0.8 gps=9 bd=7 rmc=V\n"
           "epochs 1\n"
           "set rmc=A\n"
           "epochs 100000000\n";
  return "";
}

}  // namespace gnss_sim
