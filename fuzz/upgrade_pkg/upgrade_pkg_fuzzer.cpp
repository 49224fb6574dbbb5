// Any bytes as an upgrade package (gzip'd as they arrive when they are not a
// gzip stream already, so that the tar headers themselves are mutated) through
// the member check: it ends, and what it accepts has no absolute member, no
// ".." element, no device and nothing in a protected directory, as the archive
// library reads it a second time. Seeds: fuzz/upgrade_pkg/corpus.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reporter/upgrade_pkg.h"
#include "support/gzip_file.h"

// The MCU link's driver asks network supervision two questions; network
// supervision is not linked here.
extern "C" int RTU_IsInetAvailable(void) { return 0; }
extern "C" int RTU_IsSyncedNtpTime(void) { return 0; }

namespace {

std::string TempPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/upgrade-pkg-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void WriteRaw(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

bool HasDotDot(std::string_view name) {
  size_t i = 0;
  while (i <= name.size()) {
    size_t slash = name.find('/', i);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(i, slash - i) == "..") return true;
    i = slash + 1;
  }
  return false;
}

// What an accepted package must never hold.
void CheckAccepted(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 16384) != ARCHIVE_OK) std::abort();
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string_view name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (name.empty() || name.front() == '/' || HasDotDot(name)) std::abort();
    std::string_view top = name.substr(0, name.find('/'));
    if (top == "." && name.size() > 2) top = name.substr(2, name.find('/', 2) - 2);
    if (reporter::IsProtectedName(top)) std::abort();
    mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) == nullptr && type != AE_IFREG && type != AE_IFDIR &&
        type != AE_IFLNK) {
      std::abort();
    }
  }
  archive_read_free(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = TempPath();
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    WriteRaw(path, data, size);
  } else {
    testsupport::WriteGzipFile(path, data, size);
  }
  if (reporter::CheckUpgradePackage(path, rt::Context())) CheckAccepted(path);
  return 0;
}
