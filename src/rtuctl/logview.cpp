/*
 * Cuts log text into entries, decides which of them a filter shows, and escapes them for a
 * terminal. The file readers hand back the offset they reached, so that a follower can go on from
 * there. Filtering rests on the head of an entry; text without one is kept, since nothing tells
 * its level.
 */
#include "rtuctl/logview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "runtime/format.h"

namespace rtuctl {
namespace {

// The head of an entry: "[2027-01-05 02:41:37, PID: 26573] [error]".
bool HasHead(std::string_view line) {
  // The digit after the bracket tells a stamp from other bracketed text, such as the "[rtuctl:
  // ..." note that SplitEntries makes.
  return line.size() > 12 && line[0] == '[' && std::isdigit(static_cast<unsigned char>(line[1])) &&
         line.find(", PID: ") != std::string_view::npos;
}

// Frame dumps and frame lines of the serial links, at debug and trace.
bool IsSerialTraffic(std::string_view entry) {
  return entry.find("(hex)") != std::string_view::npos ||
         entry.find("received a request(") != std::string_view::npos ||
         entry.find("received a frame(") != std::string_view::npos ||
         entry.find("sent a response(") != std::string_view::npos;
}

}  // namespace

int LevelNumber(std::string_view word) {
  static constexpr std::string_view kWords[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  if (word == "warn") return 3;
  for (int i = 0; i < 7; ++i)
    if (word == kWords[i]) return i;
  return -1;
}

int EntryLevel(std::string_view entry) {
  if (!HasHead(entry)) return -1;
  // The first "] [" ends the stamp and opens the level: "[2027-01-05 02:41:37, PID: 26573]
  // [error]" gives the word "error", which is 2.
  size_t close = entry.find("] [");
  if (close == std::string_view::npos) return -1;
  size_t from = close + 3;
  size_t end = entry.find(']', from);
  if (end == std::string_view::npos) return -1;
  return LevelNumber(entry.substr(from, end - from));
}

bool Keep(const LogFilter& f, std::string_view entry) {
  int level = EntryLevel(entry);
  if (level < 0) return true;
  if (level > f.level) return false;
  // Looked at from debug (5) on only, so a warning or an error that happens to contain "(hex)" is
  // still shown.
  if (level >= 5 && !f.serialTraffic && IsSerialTraffic(entry)) return false;
  return true;
}

std::vector<std::string> SplitEntries(std::string_view text) {
  std::vector<std::string> out;
  bool open = false;  // the last entry may take continuation lines
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\0') {
      size_t end = text.find_first_not_of('\0', pos);
      if (end == std::string_view::npos) end = text.size();
      out.push_back(
          rt::Format("[rtuctl: %d NUL bytes here: the log was cut short, as by a power "
                     "cut, and goes on after them]",
                     end - pos));
      // The next line starts an entry of its own even without a head; otherwise it would be joined
      // to the note about the gap.
      open = false;
      pos = end;
      continue;
    }
    // The length is given because the set holds a NUL, at which a plain literal would end.
    size_t end = text.find_first_of(std::string_view("\n\0", 2), pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (open && !HasHead(line) && !out.empty()) {
      out.back() += '\n';
      out.back() += line;
    } else {
      out.emplace_back(line);
      open = true;
    }
    // Only a line end is stepped over. A NUL stays in place, so that the next turn counts it with
    // its whole run.
    pos = end < text.size() && text[end] == '\n' ? end + 1 : end;
  }
  // The line end of the last entry leaves no empty entry behind.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string ReadFrom(const std::string& path, uint64_t from, uint64_t& size, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = rt::Format("cannot read %s: %s", path, std::strerror(errno));
    return {};
  }
  struct stat st {};
  ::fstat(fd, &st);
  size = static_cast<uint64_t>(st.st_size);
  // A start beyond the end, as after the file was cut, gives empty text and the real end in
  // `size`.
  if (from > size) from = size;
  std::string text;
  text.resize(static_cast<size_t>(size - from));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    // The file may have become shorter since fstat; what was read so far is kept.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  // The end reached, not the end seen by fstat: the next read starts at the first byte not yet
  // returned.
  size = from + got;
  return text;
}

std::string ReadTail(const std::string& path, uint64_t maxBytes, uint64_t& size, std::string& err) {
  struct stat st {};
  uint64_t whole = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // With a limit of 8 MiB, a 10 MiB file is read from 2 MiB on and a 3 MiB file from 0.
  uint64_t from = whole > maxBytes ? whole - maxBytes : 0;
  std::string text = ReadFrom(path, from, size, err);
  // A start inside the file may fall within a line, so everything up to the first line end is
  // dropped; without a line end nothing is left.
  if (from > 0) {
    size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

std::string Clean(std::string_view text, bool keepNewlines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A C1 control takes two bytes in UTF-8, 0xc2 and then 0x80 to 0x9f, so the next byte is
    // needed too. At the end of the text 0 is used, which matches none of them.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if ((c < 0x20 && c != '\t' && !(keepNewlines && c == '\n')) || c == 0x7f) {
      out += rt::Format("\\x%02x", static_cast<unsigned>(c));
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0080..U+009F: the C1 controls (U+009B starts an escape sequence too).
      out += rt::Format("\\u%04x", static_cast<unsigned>(next));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace rtuctl
