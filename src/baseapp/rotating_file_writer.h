// A log file that is renamed to a time-stamped backup when it would grow past a
// size limit. Old backups are removed by count and age, and the rest are
// gzip-compressed, on a background thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/task_group.h"
#include "runtime/thread_annotations.h"
#include "runtime/unique_fd.h"

namespace baseapp {

struct RotatingFileOptions {
  /// The current file, e.g. ".../log/fieldrtu.log".
  std::string path;
  /// Size limit of the current file in bytes.
  int64_t maxBytes = 100 * 1024 * 1024;
  /// Backups older than this are removed; zero keeps them regardless of age.
  std::chrono::seconds maxAge{0};
  /// At most this many backups are kept; 0 keeps any number.
  int maxBackups = 0;
  /// Compress backups to "<backup>.gz".
  bool compress = true;
  /// Time source for backup names and the age limit (replaceable in tests).
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

/// Thread-safe. Writes go straight to the file descriptor (no user-space
/// buffering), so an entry is in the file when Write returns.
class RotatingFileWriter {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  /// Appends `data` in one piece, rotating first when it would not fit. The file
  /// (and its directory) is opened on the first write, and again after a failure.
  rt::Status Write(std::string_view data);
  /// Closes the file and waits for the background clean-up to finish. Later
  /// writes reopen the file.
  void Close();
  /// Blocks until no background clean-up is pending or running.
  void WaitIdle();

  /// The backup name for a rotation at `t`: "<stem>-YYYY-MM-DDThh-mm-ss.mmm<ext>", UTC.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  rt::Status OpenExistingOrNew(size_t writeLen) REQUIRES(fileMu_);
  rt::Status OpenNew() REQUIRES(fileMu_);
  rt::Status Rotate() REQUIRES(fileMu_);
  void CloseFile() REQUIRES(fileMu_);
  void RequestMill();
  void MillLoop();
  void MillOnce();

  const RotatingFileOptions opt_;

  rt::Mutex fileMu_;
  rt::UniqueFd fd_ GUARDED_BY(fileMu_);
  int64_t size_ GUARDED_BY(fileMu_) = 0;

  rt::Mutex millMu_;
  std::condition_variable millCv_;
  bool millStarted_ GUARDED_BY(millMu_) = false;
  bool millPending_ GUARDED_BY(millMu_) = false;
  bool millRunning_ GUARDED_BY(millMu_) = false;
  bool millStop_ GUARDED_BY(millMu_) = false;

  // Last, so its thread is joined before the fields it uses go.
  rt::TaskGroup mill_;
};

}  // namespace baseapp
