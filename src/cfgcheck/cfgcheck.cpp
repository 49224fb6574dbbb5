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

namespace cfgcheck {
namespace {

enum class Kind {
  Text,
  Secret,
  Int,
  Bool,
  TlsBool,
  LogLevel,
  LogTarget,
  Version,
  Byte,
  Hour,
  Word16
};

struct Key {
  const char* name;
  Kind kind;
  // What the station uses when the key is missing or its value does not parse.
  const char* fallback;
  // Reported when missing.
  bool expected = false;
};

struct Section {
  const char* name;
  bool required;  // the station does not start without it
  const char* whenMissing;  // none: its absence is not worth a line
  std::vector<Key> keys;
};

struct Schema {
  const char* file;
  std::vector<Section> sections;
};

const Schema& ConfigIni() {
  static const Schema s{"config.ini",
                        {{"Log",
                          false,
                          "the station logs everything to the console",
                          {{"Level", Kind::LogLevel, "trace"},
                           {"Target", Kind::LogTarget, "console"},
                           {"MaxFileSize", Kind::Int, "0 (100 MB)"},
                           {"MaxReserveDays", Kind::Int, "0 (no age limit)"},
                           {"MaxBackupFileCnts", Kind::Int, "0 (no count limit)"},
                           {"IsCompress", Kind::Bool, "true"}}},
                         {"MQTTSrv",
                          true,
                          "the station will not start",
                          {{"BrokerAddress", Kind::Text, "none: the station cannot connect", true},
                           {"Username", Kind::Text, ""},
                           {"Password", Kind::Secret, ""},
                           {"CAFile", Kind::Text, ""},
                           {"CertFile", Kind::Text, ""},
                           {"KeyFile", Kind::Text, ""}}},
                         {"Img2Ftp",
                          true,
                          "the station will not start",
                          {{"ServerAddress", Kind::Text, "none: photos cannot be uploaded", true},
                           {"Username", Kind::Text, ""},
                           {"Password", Kind::Secret, ""},
                           {"TLS", Kind::TlsBool, "false"},
                           {"CAFile", Kind::Text, ""}}},
                         {"Upgrade",
                          false,
                          nullptr,  // a 600 s grace period
                          {{"GraceSeconds", Kind::Int, "600"}}}}};
  return s;
}

const Schema& McuParamsIni() {
  static const Schema s{"mcuparams.ini",
                        {{"MCUSchedule",
                          true,
                          "the MCU link will not start",
                          {{"Version", Kind::Version, "0.0.0.1", true},
                           {"CtrlMode", Kind::Byte, "1", true},
                           {"LightDuration", Kind::Byte, "10", true},
                           {"StartHour", Kind::Hour, "0", true},
                           {"EndHour", Kind::Hour, "23", true},
                           {"TakePhotoIntervalMinutes", Kind::Word16, "60", true}}}}};
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

struct Checker {
  const Schema& schema;
  std::vector<Finding> out;

  void add(bool fatal, int line, std::string text) {
    out.push_back({fatal, schema.file, line, std::move(text)});
  }

  void checkValue(const Section& sec, const Key& key, int line, const std::string& value) {
    const std::string where = rt::Format("[%s] %s", sec.name, key.name);
    auto bad = [&](const std::string& why) {
      add(false, line, rt::Format("%s: %s; the station uses %s", where, why, key.fallback));
    };
    switch (key.kind) {
      case Kind::Text:
      case Kind::Secret:
        return;
      case Kind::Int:
        if (!rt::ParseIntAuto(value)) bad(rt::Format("%q is not a number", value));
        return;
      case Kind::Bool:
        if (!rt::ParseBoolWord(value)) bad(rt::Format("%q is not true or false", value));
        return;
      case Kind::TlsBool:
        // A mistyped switch must not send the password in the clear.
        if (!rt::ParseBoolWord(value))
          add(false, line,
              rt::Format("%s: %q is not true or false; the station uses true", where, value));
        return;
      case Kind::LogLevel: {
        static const std::vector<std::string> words = {"panic", "fatal", "error", "warn",
                                                       "info",  "debug", "trace"};
        std::string w = Lower(value);
        if (std::find(words.begin(), words.end(), w) != words.end()) return;
        add(false, line,
            rt::Format("%s: %q is not a level; the station uses info%s", where, value,
                       DidYouMean(Nearest(w, words))));
        return;
      }
      case Kind::LogTarget: {
        static const std::vector<std::string> words = {"console", "file", "all"};
        std::string w = Lower(value);
        if (std::find(words.begin(), words.end(), w) != words.end()) return;
        add(false, line,
            rt::Format("%s: %q is not console, file or all; the station writes no log at all%s",
                       where, value, DidYouMean(Nearest(w, words))));
        return;
      }
      case Kind::Version: {
        baseapp::VersionCode code;
        if (auto st = code.FromString(value); !st)
          add(true, line,
              rt::Format("%s: %q is not a version a.b.c.d (%v); the MCU link will not start", where,
                         value, st.error()));
        return;
      }
      case Kind::Byte:
      case Kind::Hour:
      case Kind::Word16: {
        auto n = rt::ParseIntAuto(value);
        if (!n || *n < INT32_MIN || *n > INT32_MAX) {
          bad(rt::Format("%q is not a number", value));
          return;
        }
        int64_t max = key.kind == Kind::Word16 ? 65535 : key.kind == Kind::Hour ? 23 : 255;
        if (*n < 0 || *n > max) {
          int64_t sent = key.kind == Kind::Word16 ? (*n & 0xFFFF) : (*n & 0xFF);
          add(false, line,
              rt::Format("%s: %d is outside 0..%d; the MCU gets %d", where, *n, max, sent));
        }
        return;
      }
    }
  }

  void run(const std::string& text) {
    std::vector<std::string> sectionNames;
    for (const Section& s : schema.sections) sectionNames.push_back(s.name);
    std::set<std::string> seenSections;
    std::map<std::string, std::set<std::string>> seenKeys;
    const Section* cur = nullptr;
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
      pos = end + 1;
      ++lineNo;
      // One line alone reads as it does in the file: this finds every bad one.
      auto one = rt::Ini::Parse(raw);
      if (!one) {
        std::string why = one.error().Message();
        if (auto colon = why.find(": "); why.starts_with("line ") && colon != std::string::npos)
          why = why.substr(colon + 2);
        add(true, lineNo,
            rt::Format("cannot read this line (%s); the station cannot use the file", why));
        continue;
      }
      for (const std::string& name : one->SectionNames()) {
        if (!name.empty()) {
          inSection = true;
          curName = name;
          seenSections.insert(name);
          cur = nullptr;
          for (const Section& s : schema.sections)
            if (name == s.name) cur = &s;
          if (cur == nullptr)
            add(false, lineNo,
                rt::Format("unknown section [%s]; the station ignores it%s", name,
                           DidYouMean(Nearest(name, sectionNames))));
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
          seenKeys[curName].insert(key);
          const Key* known = nullptr;
          std::vector<std::string> names;
          for (const Key& k : cur->keys) {
            names.push_back(k.name);
            if (key == k.name) known = &k;
          }
          if (known == nullptr) {
            add(false, lineNo,
                rt::Format("unknown key %q in [%s]; the station ignores it%s", key, curName,
                           DidYouMean(Nearest(key, names))));
            continue;
          }
          checkValue(*cur, *known, lineNo, *keys->Value(key));
        }
      }
    }
    for (const Section& s : schema.sections) {
      if (!seenSections.contains(s.name)) {
        // A section whose defaults are what most stations want needs no word.
        if (s.whenMissing != nullptr)
          add(s.required, 0, rt::Format("section [%s] is missing; %s", s.name, s.whenMissing));
        continue;
      }
      for (const Key& k : s.keys) {
        if (k.expected && !seenKeys[s.name].contains(k.name))
          add(false, 0,
              rt::Format("[%s] %s is missing; the station uses %s", s.name, k.name, k.fallback));
      }
    }
  }
};

const Schema* SchemaFor(const std::string& file) {
  if (file == ConfigIni().file) return &ConfigIni();
  if (file == McuParamsIni().file) return &McuParamsIni();
  return nullptr;
}

}  // namespace

std::string Finding::String() const {
  if (line > 0) return rt::Format("%s:%d: %s", file, line, text);
  return rt::Format("%s: %s", file, text);
}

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
  size_t limit = std::max<size_t>(2, name.size() / 3) * 2 + 1;
  return bestD <= limit && bestD > 0 ? best : std::string();
}

std::vector<Finding> CheckText(const std::string& file, const std::string& text,
                               const std::string& readError) {
  const Schema* schema = SchemaFor(file);
  if (schema == nullptr) return {{true, file, 0, "not a file the station reads"}};
  Checker c{*schema, {}};
  if (!readError.empty()) {
    c.add(true, 0, rt::Format("cannot be read (%s); the station will not start", readError));
    return c.out;
  }
  c.run(text);
  return c.out;
}

std::vector<Finding> CheckConfigDir(const std::string& configDir) {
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

}  // namespace cfgcheck
