/*
 * Appends entries to one log file under a size limit and looks after the backups made from it. A
 * write opens the file when needed, or moves it aside when the entry would not fit and then asks a
 * background thread to thin out and compress the backups. fileMu_ covers the descriptor and its
 * size, millMu_ the flags that drive the thread. A rotation takes millMu_ while holding fileMu_,
 * so code holding millMu_ must not take fileMu_. A backup's age is read from its name, so the
 * formatting and the parsing of names must change together.
 */
#include "baseapp/rotating_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

#include "baseapp/path.h"
#include "runtime/file.h"
#include "runtime/format.h"
#include "runtime/sys_error.h"

namespace baseapp {
namespace {

using SysClock = std::chrono::system_clock;

struct NameParts {
  std::string dir;
  std::string prefix;  // "<stem>-"
  std::string ext;     // ".log"
};

// "/var/log/a.b.log" splits into "/var/log", "a.b-" and ".log": only the last dot starts the
// extension. A name without a dot gets an empty extension, a bare name the directory ".", and a
// file in the root the directory "/".
NameParts SplitName(const std::string& path) {
  NameParts p;
  size_t slash = path.rfind('/');
  p.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) dot = base.size();
  p.ext = base.substr(dot);
  p.prefix = base.substr(0, dot) + "-";
  return p;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Parses "YYYY-MM-DDThh-mm-ss.mmm" (UTC); false when the text is anything else.
bool ParseBackupTime(std::string_view s, int64_t& ms) {
  // 'd' stands for one digit, any other character for itself. The fixed shape lets the fields be
  // read by offset: in "2024-03-05T06-07-08.090" the month is at 5 and the milliseconds at 20.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tmv {};
  tmv.tm_year = num(0, 4) - 1900;
  tmv.tm_mon = num(5, 2) - 1;
  tmv.tm_mday = num(8, 2);
  tmv.tm_hour = num(11, 2);
  tmv.tm_min = num(14, 2);
  tmv.tm_sec = num(17, 2);
  ms = static_cast<int64_t>(timegm(&tmv)) * 1000 + num(20, 3);
  return true;
}

// Compresses `src` into `src`.gz with the same mode and owner, syncs it, then
// removes `src`. A failed attempt removes the partial .gz and keeps `src`.
rt::Status CompressFile(const std::string& src) {
  const std::string dst = src + ".gz";
  auto in = rt::OpenFile(src, O_RDONLY | O_CLOEXEC);
  if (!in) return rt::Fail(in.error());
  struct stat st {};
  if (::fstat(in->Get(), &st) != 0) return rt::Fail(rt::SysError("stat", src, errno));
  auto out = rt::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (!out) return rt::Fail(out.error());
  (void)!::fchown(out->Get(), st.st_uid, st.st_gid);
  gzFile gz = gzdopen(out->Get(), "wb");
  if (gz == nullptr) {
    out->Reset();
    ::unlink(dst.c_str());
    return rt::Fail(rt::Errorf("gzip %s: out of memory", dst));
  }
  out->Release();  // gzclose closes it
  rt::Status result = rt::Ok();
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = rt::ReadSome(in->Get(), buf.data(), buf.size(), src);
    if (!n) {
      result = rt::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(*n)) != static_cast<int>(*n)) {
      result = rt::Fail(rt::Errorf("write %s: compression failed", dst));
      break;
    }
  }
  in->Reset();
  // gzclose writes out what zlib still holds, so a full disk may show up only here. It stands
  // first in the condition because it must run, and close the descriptor, even after an earlier
  // error; that error is then the one kept.
  if (gzclose(gz) != Z_OK && result)
    result = rt::Fail(rt::Errorf("write %s: compression failed", dst));
  if (result) {
    // On the disk before the plain backup goes: a power cut must not leave an
    // empty .gz in place of both.
    auto done = rt::OpenFile(dst, O_RDONLY | O_CLOEXEC);
    if (!done) result = rt::Fail(done.error());
    else if (::fsync(done->Get()) != 0) result = rt::Fail(rt::SysError("sync", dst, errno));
  }
  if (!result) {
    ::unlink(dst.c_str());
    return result;
  }
  if (::unlink(src.c_str()) != 0) return rt::Fail(rt::SysError("remove", src, errno));
  return rt::Ok();
}

// What a power cut left at the end of the log: the page cache's part of the
// file is lost, so the file may end in a run of NUL bytes (its size grew, its
// data never came) or in a line cut off in the middle. The line to append
// before the first new entry, so a reader sees where the log was cut; empty
// when the file ends in a whole line.
std::string CutOffMarker(const std::string& path, int64_t size) {
  if (size <= 0) return "";
  auto fd = rt::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return "";
  char buf[4096];
  int64_t end = size, nuls = 0;
  char last = '\n';
  // Backwards over the NUL run, a block at a time, to the last byte written.
  while (end > 0) {
    const int64_t from = std::max<int64_t>(0, end - static_cast<int64_t>(sizeof buf));
    const ssize_t n = ::pread(fd->Get(), buf, static_cast<size_t>(end - from), from);
    if (n != end - from) return "";
    int64_t i = n - 1;
    while (i >= 0 && buf[i] == '\0') --i;
    nuls += n - 1 - i;
    if (i >= 0) {
      last = buf[i];
      break;
    }
    end = from;
  }
  if (nuls == 0 && last == '\n') return "";
  std::string why = nuls > 0 ? rt::Format("it ended in %d NUL bytes", nuls) : "its last line is cut off";
  return rt::Format("\n----- log cut off here (power cut?): %s -----\n", why);
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : opt_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() {
  Close();
  // Close() leaves the thread parked; end it for good here.
  {
    // Set under millMu_, so the thread cannot miss the wake-up between testing its condition and
    // going to sleep.
    rt::MutexLock lk(millMu_);
    millStop_ = true;
  }
  millCv_.notify_all();
  mill_.Wait();
}

std::string RotatingFileWriter::BackupName(const std::string& path, SysClock::time_point t) {
  NameParts p = SplitName(path);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Before 1970 the remainder is negative; borrowing a second keeps it in 0..999, so -1 ms becomes
  // second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tmv {};
  gmtime_r(&secs, &tmv);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03ld", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, frac);
  return JoinDir(p.dir, p.prefix + stamp + p.ext);
}

rt::Status RotatingFileWriter::Write(std::string_view data) {
  rt::MutexLock lk(fileMu_);
  const int64_t len = static_cast<int64_t>(data.size());
  if (len > opt_.maxBytes) {
    return rt::Fail(rt::Errorf("write length %d exceeds maximum file size %d", len, opt_.maxBytes));
  }
  // No descriptor means a first write, one after Close, or one after a failed rotation. With the
  // file open, an entry may fill it exactly: at a limit of 100, 90 bytes plus 10 are appended,
  // while 90 plus 11 rotate.
  if (!fd_) {
    if (auto s = OpenExistingOrNew(data.size()); !s) return s;
  } else if (size_ + len > opt_.maxBytes) {
    if (auto s = Rotate(); !s) return s;
  }
  size_t done = 0;
  if (auto s = rt::WriteAll(fd_.Get(), data, opt_.path, &done); !s) {
    // Part of the entry may be in the file already; counting it keeps size_ true for the next
    // limit check.
    size_ += static_cast<int64_t>(done);
    return s;
  }
  size_ += len;
  return rt::Ok();
}

rt::Status RotatingFileWriter::OpenExistingOrNew(size_t writeLen) {
  struct stat st {};
  if (::stat(opt_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return rt::Fail(
        rt::Errorf("error getting log file info: %v", rt::SysError("stat", opt_.path, errno)));
  }
  const std::string marker = S_ISREG(st.st_mode) ? CutOffMarker(opt_.path, st.st_size) : "";
  // The marker counts towards the limit too. A file left by an earlier run can be nearly full, so
  // it may be rotated before it is ever opened.
  if (st.st_size + static_cast<int64_t>(marker.size() + writeLen) > opt_.maxBytes) return Rotate();
  int fd = ::open(opt_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // e.g. not a regular file any more: start afresh
  fd_.Reset(fd);
  size_ = st.st_size;
  size_t done = 0;
  if (!marker.empty()) (void)rt::WriteAll(fd_.Get(), marker, opt_.path, &done);
  size_ += static_cast<int64_t>(done);
  return rt::Ok();
}

// Moves an existing file aside under a backup name and opens an empty one. Callers come here with
// fd_ closed, so after a failure the next Write starts over in OpenExistingOrNew.
rt::Status RotatingFileWriter::OpenNew() {
  NameParts p = SplitName(opt_.path);
  if (auto s = MkdirAll(p.dir, 0755); !s) {
    return rt::Fail(rt::Errorf("can't make directories for new logfile: %v", s.error()));
  }
  // A first log file is private to its owner; after a rotation the new one is opened with the old
  // one's permission bits and given its owner where the process may do so.
  mode_t mode = 0600;
  struct stat st {};
  bool hadOld = ::stat(opt_.path.c_str(), &st) == 0;
  if (hadOld) {
    mode = st.st_mode & 07777;
    // Never overwrite a backup, even when two rotations fall in one millisecond.
    auto t = opt_.now();
    std::string backup = BackupName(opt_.path, t);
    for (int i = 0; i < 1000 && (::access(backup.c_str(), F_OK) == 0 ||
                                 ::access((backup + ".gz").c_str(), F_OK) == 0);
         ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(opt_.path, t);
    }
    if (::rename(opt_.path.c_str(), backup.c_str()) != 0) {
      return rt::Fail(
          rt::Errorf("can't rename log file: %v", rt::SysError("rename", opt_.path, errno)));
    }
  }
  int fd = ::open(opt_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return rt::Fail(
        rt::Errorf("can't open new logfile: %v", rt::SysError("open", opt_.path, errno)));
  }
  if (hadOld) (void)!::fchown(fd, st.st_uid, st.st_gid);
  fd_.Reset(fd);
  size_ = 0;
  return rt::Ok();
}

rt::Status RotatingFileWriter::Rotate() {
  CloseFile();
  auto s = OpenNew();
  // Requested even when OpenNew failed, since the rename may already have produced a backup.
  RequestMill();
  return s;
}

void RotatingFileWriter::CloseFile() {
  fd_.Reset();
  size_ = 0;
}

void RotatingFileWriter::Close() {
  {
    rt::MutexLock lk(fileMu_);
    CloseFile();
  }
  WaitIdle();
}

void RotatingFileWriter::WaitIdle() {
  rt::MutexLock lk(millMu_);
  // Testing both flags leaves no gap: MillLoop swaps pending for running under one hold of
  // millMu_, so work taken up but not finished is still seen.
  millCv_.wait(lk.native(), [&]() REQUIRES(millMu_) { return !millPending_ && !millRunning_; });
}

void RotatingFileWriter::RequestMill() {
  {
    rt::MutexLock lk(millMu_);
    // A flag, not a count: rotations that arrive while a pass runs are served together by one more
    // pass, which is enough because each pass lists the whole directory.
    millPending_ = true;
    if (!millStarted_) {
      millStarted_ = mill_.Go([this] { MillLoop(); });
      // Without the thread the clean-up waits for the next rotation; WaitIdle must not hang.
      if (!millStarted_) millPending_ = false;
    }
  }
  millCv_.notify_all();
}

void RotatingFileWriter::MillLoop() {
  rt::MutexLock lk(millMu_);
  while (true) {
    millCv_.wait(lk.native(), [&]() REQUIRES(millMu_) { return millPending_ || millStop_; });
    // Pending work goes before stopping: with both flags set, one more pass runs before the thread
    // ends.
    if (!millPending_) return;
    millPending_ = false;
    millRunning_ = true;
    // The pass runs unlocked: a writer holding fileMu_ takes millMu_ in RequestMill and would
    // otherwise wait for the compression to finish.
    lk.unlock();
    MillOnce();
    lk.lock();
    millRunning_ = false;
    millCv_.notify_all();
  }
}

// Works from the directory listing alone, so backups of earlier runs are covered too. Removal
// comes before compression, which spares the work on files about to go.
void RotatingFileWriter::MillOnce() {
  NameParts p = SplitName(opt_.path);
  struct Backup {
    std::string name;
    int64_t ms;
    bool gz;
  };
  std::vector<Backup> files;
  if (DIR* d = ::opendir(p.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(p.prefix)) continue;
      std::string_view rest = name.substr(p.prefix.size());
      bool gz = false;
      // The .gz form is tested first: with an empty extension every name passes the plain test,
      // and a compressed backup would then fail to parse with ".gz" still attached.
      if (rest.ends_with(p.ext + ".gz")) {
        gz = true;
        rest.remove_suffix(p.ext.size() + 3);
      } else if (rest.ends_with(p.ext)) {
        rest.remove_suffix(p.ext.size());
      } else {
        continue;
      }
      int64_t ms;
      if (ParseBackupTime(rest, ms)) files.push_back({std::string(name), ms, gz});
    }
    ::closedir(d);
  }
  // Newest first; a backup and its .gz count as one.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
    return a.ms != b.ms ? a.ms > b.ms : a.name > b.name;
  });
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(opt_.now().time_since_epoch()).count();
  const int64_t ageMs = opt_.maxAge.count() * 1000;
  std::set<int64_t> kept;
  std::vector<const Backup*> remaining;
  for (const Backup& f : files) {
    bool remove = false;
    if (opt_.maxBackups > 0) {
      // With maxBackups 2 and the stamps 300, 300 (plain and .gz), 200 and 100, the set grows 1,
      // 1, 2, 3, so only the file at 100 is removed.
      kept.insert(f.ms);
      remove = kept.size() > static_cast<size_t>(opt_.maxBackups);
    }
    if (ageMs > 0 && f.ms < nowMs - ageMs) remove = true;
    if (remove) {
      ::unlink(JoinDir(p.dir, f.name).c_str());
    } else {
      remaining.push_back(&f);
    }
  }
  if (!opt_.compress) return;
  // After an interrupted attempt both forms may be present; the plain one is compressed again and
  // replaces the .gz.
  for (const Backup* f : remaining) {
    if (f->gz) continue;
    if (auto s = CompressFile(JoinDir(p.dir, f->name)); !s) {
      std::string msg = rt::Format("Failed to compress the log backup: %v\n", s.error());
      (void)!::write(2, msg.data(), msg.size());
    }
  }
}

}  // namespace baseapp
