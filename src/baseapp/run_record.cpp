/*
 * Keeps one JSON record of starts and exits in memory and writes it to its file at each change.
 * RecordStart must come first, because it sets the path: until then the exit functions do nothing.
 * They lead to End, which, like RecordStart, holds the record's mutex throughout, so the calls may
 * come from different threads.
 */
#include "baseapp/run_record.h"

#include <chrono>
#include <mutex>

#include "baseapp/status.h"
#include "runtime/file.h"
#include "runtime/json.h"

namespace baseapp {
namespace {

struct Record {
  std::mutex mu;
  std::string path;  // empty until RecordStart
  nlohmann::json data = nlohmann::json::object();
};

// Never destroyed: a fatal record may come from any thread at any time.
Record& TheRecord() {
  static Record* r = new Record();
  return *r;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SaveLocked(Record& r) {
  if (!r.path.empty()) (void)rt::WriteFileDurably(r.path, rt::json::Encode(r.data) + "\n");
}

void End(const std::string& reason) {
  Record& r = TheRecord();
  std::lock_guard lk(r.mu);
  // Only the first end of a run is kept: it clears "running", so an exit reported after a fatal
  // error cannot replace the reason.
  if (r.path.empty() || !r.data.value("running", false)) return;
  r.data["running"] = false;
  r.data["lastExit"] = reason;
  r.data["lastExitAt"] = Now();
  SaveLocked(r);
}

}  // namespace

void RecordStart(const std::string& varDir) {
  Record& r = TheRecord();
  std::lock_guard lk(r.mu);
  r.path = varDir + "/run.json";
  nlohmann::json old = nlohmann::json::object();
  // An unreadable or unparsable file leaves `old` empty, and counting begins again at 1.
  if (auto text = rt::ReadFile(r.path, 64 * 1024)) {
    if (auto j = rt::json::Parse(*text); j && j->is_object()) old = *j;
  }
  int64_t starts = old.contains("starts") && old["starts"].is_number_integer()
                       ? old["starts"].get<int64_t>()
                       : 0;
  nlohmann::json next = {{"starts", starts + 1}, {"running", true}, {"startedAt", Now()}};
  // Still true when no end was saved for the last run. Any "lastExit" in the file then belongs to
  // an earlier run, so it is replaced rather than carried over.
  if (old.value("running", false)) {
    next["lastExit"] = "ended without an ordered stop (killed, crashed or power cut)";
    next["lastExitAt"] = nullptr;
  } else if (old.contains("lastExit")) {
    next["lastExit"] = old["lastExit"];
    next["lastExitAt"] = old.contains("lastExitAt") ? old["lastExitAt"] : nlohmann::json();
  }
  r.data = next;
  SaveLocked(r);
  status::Set("station.starts", next["starts"]);
  if (next.contains("lastExit")) {
    status::Set("station.lastExit", next["lastExit"]);
    status::Set("station.lastExitAt", next["lastExitAt"]);
  }
}

void RecordExit(const std::string& reason) { End(reason); }

void RecordFatal(const std::string& message) { End("fatal error: " + message); }

}  // namespace baseapp
