/*
 * Checks the station's two settings files and lists the problems found, with line numbers where
 * there are any. CheckConfigDir reads each file and hands its text to CheckText, which lets a
 * Checker gather the findings. Lines are parsed one at a time, then missing sections and keys are
 * looked for, and last the rules that span several keys. WouldStart and WouldWork judge a list by
 * the fatal and refused flags alone, so a new finding needs the right flags, not just the right
 * words.
 */
#include "cfgcheck/cfgcheck.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "baseapp/ver.h"
#include "runtime/file.h"
#include "runtime/format.h"
#include "runtime/ini.h"
#include "runtime/strings.h"
#include "settings/settings.h"

namespace cfgcheck {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 may be;
  // hence the inner cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts the characters inserted, deleted, changed or swapped between two words, keeping two rows
// of the usual table: prev[j] is the distance from a's first i-1 characters to b's first j. For
// "lgo" and "log" the swap case takes the 1 already found for "lg" and "lo", where two changes
// would have cost 2.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      // A swap of two neighbours counts as one slip.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], prev[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string DidYouMean(const std::string& near) {
  return near.empty() ? "" : rt::Format(" (did you mean %q?)", near);
}

// The value as written after '=' on a raw key line, or empty.
std::string_view RawValue(std::string_view raw) {
  size_t eq = raw.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view v = raw.substr(eq + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

// True when an unquoted value has a '#' or ';' right after other text: the
// reader takes it as a comment, and the value ends there ("ftp#pass").
bool CutByComment(std::string_view raw) {
  std::string_view v = RawValue(raw);
  if (v.empty() || v.front() == '"' || v.front() == '\'') return false;
  size_t c = v.find_first_of("#;");
  // A mark at the very start or after a blank is an ordinary comment and is not reported: "ftp
  // #pass" passes, "ftp#pass" does not.
  return c != std::string_view::npos && c > 0 && v[c - 1] != ' ' && v[c - 1] != '\t';
}

// Gathers the findings for one file. `file` is a view, so the name it points at must outlive the
// checker.
struct Checker {
  std::string_view file;
  std::vector<Finding> out;

  void add(bool fatal, int line, std::string text, bool refused = false) {
    out.push_back({fatal, std::string(file), line, std::move(text), refused});
  }

  // A value cut by a comment is reported and still checked further, while a placeholder or a
  // version value ends the check at its own test.
  void checkValue(const settings::Setting& key, int line, const std::string& value,
                  std::string_view raw) {
    const std::string where = rt::Format("[%s] %s", key.section, key.key);
    // Findings become plain text, so the two messages below name a secret's key but not its value.
    const bool secret = key.type == settings::Type::Secret;
    if (CutByComment(raw)) {
      add(false, line,
          secret ? rt::Format("%s: the value ends at its '#' or ';' (a comment begins there): the "
                              "station uses only the text before it; put the value in quotes",
                              where)
                 : rt::Format("%s: the value ends at its '#' or ';' (a comment begins there): the "
                              "station uses %q; put the value in quotes",
                              where, value),
          key.type == settings::Type::Secret || key.type == settings::Type::Text);
    }
    if (settings::IsPlaceholder(value)) {
      add(false, line,
          secret ? rt::Format("%s is still the example's placeholder: the server will refuse it",
                              where)
                 : rt::Format("%s: %q is still the example's placeholder: the station cannot "
                              "work with it",
                              where, value),
          true);
      return;
    }
    if (key.type == settings::Type::Version) {
      baseapp::VersionCode code;
      if (auto st = code.FromString(value); !st)
        add(true, line,
            rt::Format("%s: %q is not a version a.b.c.d (%v); the MCU link will not start", where,
                       value, st.error()));
      return;
    }
    std::string why = settings::ValueProblem(key, value);
    if (why.empty()) return;
    std::string hint;
    if (key.type == settings::Type::LogLevel)
      hint = DidYouMean(
          Nearest(Lower(value), {"panic", "fatal", "error", "warn", "info", "debug", "trace"}));
    if (key.type == settings::Type::LogTarget)
      hint = DidYouMean(Nearest(Lower(value), {"console", "file", "all"}));
    // A bad value of these two types is marked refused, so WouldWork fails on it; for other types
    // it is only a warning.
    const bool broken = key.type == settings::Type::Broker || key.type == settings::Type::HostPort;
    add(false, line, rt::Format("%s: %s%s", where, why, hint), broken);
  }

  void run(const std::string& text) {
    std::vector<std::string> sectionNames;
    // Has room for eight sections of one file; enlarge it before settings::Sections() lists a
    // ninth.
    const settings::Section* fileSections[8] = {};
    size_t nSections = 0;
    for (const settings::Section& s : settings::Sections()) {
      if (s.file != file) continue;
      sectionNames.emplace_back(s.name);
      fileSections[nSections++] = &s;
    }
    std::map<std::string, int> seenSections;  // first line of each
    std::map<std::string, std::map<std::string, int>> seenKeys;
    const settings::Section* cur = nullptr;
    std::string curName;  // as written, also when not known
    bool inSection = false;
    int lineNo = 0;
    size_t pos = 0;
    std::string_view all = text;
    if (all.starts_with("\xEF\xBB\xBF")) all.remove_prefix(3);
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      size_t end = nl == std::string_view::npos ? all.size() : nl;
      std::string_view raw = all.substr(pos, end - pos);
      // The last line may lack a newline: for "a\nb" pos goes 0, 2, 4 and the loop ends past size
      // 3, with no extra empty line.
      pos = end + 1;
      ++lineNo;
      // One line alone reads as it does in the file: this finds every bad one.
      auto one = rt::Ini::Parse(raw);
      if (!one) {
        // The parser saw a single line, so a "line N: " prefix does not give the file's line
        // number and is cut off.
        std::string why = one.error().Message();
        if (auto colon = why.find(": "); why.starts_with("line ") && colon != std::string::npos)
          why = why.substr(colon + 2);
        add(true, lineNo,
            rt::Format("cannot read this line (%s); the station cannot use the file", why));
        continue;
      }
      // Parsed alone, a key line has no header above it, so its key is found under the empty
      // section name. The section it belongs to is carried over from earlier lines in cur and
      // curName.
      for (const std::string& name : one->SectionNames()) {
        if (!name.empty()) {
          inSection = true;
          curName = name;
          cur = nullptr;
          for (size_t i = 0; i < nSections; ++i)
            if (name == fileSections[i]->name) cur = fileSections[i];
          if (cur == nullptr)
            add(false, lineNo,
                rt::Format("unknown section [%s]; the station ignores it%s", name,
                           DidYouMean(Nearest(name, sectionNames))));
          if (auto [it, fresh] = seenSections.emplace(name, lineNo); !fresh && cur != nullptr)
            add(false, lineNo,
                rt::Format("section [%s] again (first at line %d); the station reads both as one, "
                           "a key in both takes the last value",
                           name, it->second));
          continue;
        }
        const rt::IniSection* keys = one->Find("");
        for (const std::string& key : keys->Keys()) {
          if (!inSection) {
            add(false, lineNo,
                rt::Format("key %q comes before any section; the station ignores it", key));
            continue;
          }
          if (cur == nullptr) continue;  // reported with its section
          const settings::Setting* known = settings::Find(file, cur->name, key);
          if (known == nullptr) {
            std::vector<std::string> names;
            for (const settings::Setting* k : settings::All())
              if (k->file == file && k->section == cur->name) names.emplace_back(k->key);
            add(false, lineNo,
                rt::Format("unknown key %q in [%s]; the station ignores it%s", key, curName,
                           DidYouMean(Nearest(key, names))));
            continue;
          }
          // emplace keeps an existing entry, so seenKeys goes on holding the first line of a
          // repeated key.
          if (auto [it, fresh] = seenKeys[curName].emplace(key, lineNo); !fresh)
            add(false, lineNo,
                rt::Format("[%s] %s again (first at line %d); the station uses this one", curName,
                           key, it->second));
          checkValue(*known, lineNo, *keys->Value(key), raw);
        }
      }
    }
    // Absence is reported at one level only: a missing section is not followed by a list of its
    // missing keys.
    for (size_t i = 0; i < nSections; ++i) {
      const settings::Section& s = *fileSections[i];
      const std::string name(s.name);
      if (!seenSections.contains(name)) {
        // A section whose defaults are what most stations want needs no word.
        if (!s.whenMissing.empty())
          add(s.required, 0, rt::Format("section [%s] is missing; %s", s.name, s.whenMissing));
        continue;
      }
      for (const settings::Setting* k : settings::All()) {
        if (k->file != file || k->section != s.name || !k->expected) continue;
        if (!seenKeys[name].contains(std::string(k->key)))
          add(false, 0,
              rt::Format("[%s] %s is missing; the station uses %s", s.name, k->key, k->fallback));
      }
    }
    // The rules over several keys, read from the whole file as the station reads it.
    if (file != settings::kConfigIni) return;
    auto whole = rt::Ini::Parse(all);
    if (!whole) return;  // its bad lines are reported above
    for (const settings::Problem& p : settings::CrossProblems(*whole)) {
      // A rule may concern a key the file leaves out; its line then stays 0.
      int line = 0;
      if (auto sec = seenKeys.find(std::string(p.setting->section)); sec != seenKeys.end())
        if (auto k = sec->second.find(std::string(p.setting->key)); k != sec->second.end())
          line = k->second;
      add(false, line, p.text, p.refused);
    }
  }
};

}  // namespace

std::string Finding::String() const {
  if (line > 0) return rt::Format("%s:%d: %s", file, line, text);
  return rt::Format("%s: %s", file, text);
}

// Scores each candidate and returns the closest, or an empty string when none is close enough. One
// slip scores 3, a difference in letter case alone 1. "warning" is three letters away from "warn",
// a score of 7, but the prefix rule lowers it to 2. On a tie the earlier candidate wins.
std::string Nearest(const std::string& name, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestD = SIZE_MAX;
  const std::string lname = Lower(name);
  for (const std::string& c : candidates) {
    // Letter case alone is a near miss; each other slip counts two.
    const std::string lc = Lower(c);
    size_t d = Distance(lname, lc) * 2 + (Distance(name, c) > 0 ? 1 : 0);
    // A word cut short or run on ("warning" for "warn") is a near miss too.
    if (lc.size() >= 3 && lname.size() >= 3 && (lname.starts_with(lc) || lc.starts_with(lname)))
      d = std::min<size_t>(d, 2);
    if (d < bestD) {
      bestD = d;
      best = c;
    }
  }
  // Twice the allowed slips plus the point for differing at all: a name under nine letters may
  // have two slips (limit 5), one of twelve letters four (limit 9). A score of 0 is the name
  // itself, which needs no suggestion.
  size_t limit = std::max<size_t>(2, name.size() / 3) * 2 + 1;
  return bestD <= limit && bestD > 0 ? best : std::string();
}

std::vector<Finding> CheckText(const std::string& file, const std::string& text,
                               const std::string& readError) {
  if (file != settings::kConfigIni && file != settings::kMcuParamsIni)
    return {{true, file, 0, "not a file the station reads"}};
  Checker c{file == settings::kConfigIni ? settings::kConfigIni : settings::kMcuParamsIni, {}};
  // Stops before the text is looked at: an unreadable file arrives with empty text, which could
  // otherwise be reported as a list of missing sections.
  if (!readError.empty()) {
    c.add(true, 0, rt::Format("cannot be read (%s); the station will not start", readError));
    return c.out;
  }
  c.run(text);
  return c.out;
}

std::vector<Finding> CheckConfigDir(const std::string& configDir) {
  // An unreadable first file does not keep the second from being checked, so one call covers both.
  std::vector<Finding> all;
  for (const char* file : {"config.ini", "mcuparams.ini"}) {
    std::string path = configDir + "/" + file;
    // The station reads these whole; a file this large is not one it was given.
    auto text = rt::ReadFile(path, 1024 * 1024);
    const std::string err = text ? std::string() : text.error().Message();
    auto f = CheckText(file, text.value_or(""), err);
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

bool WouldStart(const std::vector<Finding>& findings) {
  return std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.fatal; });
}

// Stricter than WouldStart: a list that passes here passes there as well, but a bad broker
// address, refused without being fatal, fails only here. An empty list passes both.
bool WouldWork(const std::vector<Finding>& findings) {
  return std::none_of(findings.begin(), findings.end(),
                      [](const Finding& f) { return f.fatal || f.refused; });
}

}  // namespace cfgcheck
