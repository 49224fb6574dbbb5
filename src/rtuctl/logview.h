// rtuctl's view of the station's log: entries (a line and the lines that
// continue it), a level filter, the serial traffic left out of a debug log
// unless asked for, and the log file read directly when the station is not
// running (past the NUL runs a power cut leaves in it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtuctl {

struct LogFilter {
  /// The least severe level shown: 0 panic .. 6 trace.
  int level = 6;
  /// Also the frame dumps of the serial lines (debug and trace entries).
  bool serialTraffic = false;
};

/// The level number of a level word ("warn" and "warning" alike); -1 when none.
int LevelNumber(std::string_view word);
/// The level of one log entry, from its "[stamp, PID: n] [level]" head; -1 when
/// it has none.
int EntryLevel(std::string_view entry);
/// Whether the entry is shown under `f`. Entries without a head are shown.
bool Keep(const LogFilter& f, std::string_view entry);

/// Splits log text into entries. A run of NUL bytes (what a power cut leaves
/// where a write was under way) becomes an entry of its own that says so.
std::vector<std::string> SplitEntries(std::string_view text);

/// The file at `path` from byte `from` to its end; `size` is where that end was.
std::string ReadFrom(const std::string& path, uint64_t from, uint64_t& size, std::string& err);
/// The last `maxBytes` of the file at `path` from its first whole line on, and
/// the file's size then; an error text in `err` when it cannot be read.
std::string ReadTail(const std::string& path, uint64_t maxBytes, uint64_t& size, std::string& err);

/// Text as it may go to a terminal: control characters other than tab (and
/// line ends where `keepNewlines`) as \xNN, the C1 controls as \u00NN. Other
/// UTF-8 passes unchanged.
std::string Clean(std::string_view text, bool keepNewlines = false);

}  // namespace rtuctl
