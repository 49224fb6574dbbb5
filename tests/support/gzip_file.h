// Bytes written as one gzip stream, as an upgrade package arrives: header-only,
// for the tests' archive fixtures and the package fuzz target (libarchive).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <string>

namespace testsupport {

inline void WriteGzipFile(const std::string& path, const void* data, size_t size) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open_filename(a, path.c_str());
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "raw");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_write_header(a, e);
  archive_write_data(a, data, size);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace testsupport
