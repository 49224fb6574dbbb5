// Gzip-compressed tar archives built member by member, including members that
// no honest packer makes (device nodes, absolute names, escaping links), and a
// snapshot of a directory tree to show that nothing changed.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/gzip_file.h"

namespace reporter::testing {

struct Member {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  Kind kind = File;
  std::string name;
  std::string data;  // file contents, or the link target
  int mode = -1;     // permission bits; -1: the kind's usual ones
};

inline Member FileMember(std::string name, std::string data) {
  return {Member::File, std::move(name), std::move(data)};
}
inline Member DirMember(std::string name) { return {Member::Dir, std::move(name), ""}; }
inline Member SymlinkMember(std::string name, std::string target) {
  return {Member::Symlink, std::move(name), std::move(target)};
}
inline Member HardlinkMember(std::string name, std::string target) {
  return {Member::Hardlink, std::move(name), std::move(target)};
}

/// Writes `members` as a pax archive through gzip to `path`.
inline void WriteTarGz(const std::string& path, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (m.kind) {
      case Member::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case Member::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Member::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, m.data.c_str());
        archive_entry_set_size(e, 0);
        break;
      case Member::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_perm(e, 0666);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 3);
        break;
      case Member::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        archive_entry_set_perm(e, 0644);
        break;
    }
    if (m.mode >= 0) archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    archive_write_header(a, e);
    if (m.kind == Member::File) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

/// A member written as a raw ustar header, for headers no archive library
/// writes on request: a pax global header ('g'), a damaged checksum.
struct RawMember {
  char type = '0';
  std::string name;
  std::string link;
  std::string data;
  bool badChecksum = false;
};

/// `members` as tar headers and data, without the end blocks.
inline std::string RawTarMembers(const std::vector<RawMember>& members) {
  std::string tar;
  for (const auto& m : members) {
    char h[512] = {};
    auto put = [&](size_t off, size_t len, const std::string& v) {
      std::memcpy(h + off, v.data(), std::min(len, v.size()));
    };
    auto octal = [&](size_t off, size_t len, unsigned long v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*lo", static_cast<int>(len - 1), v);
      put(off, len - 1, buf);
    };
    put(0, 100, m.name);
    octal(100, 8, m.type == '5' ? 0755 : 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, m.data.size());
    octal(136, 12, 1700000000);
    h[156] = m.type;
    put(157, 100, m.link);
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memset(h + 148, ' ', 8);
    unsigned long sum = 0;
    for (unsigned char c : h) sum += c;
    if (m.badChecksum) sum += 1;
    char cs[8];
    std::snprintf(cs, sizeof cs, "%06lo", sum);
    std::memcpy(h + 148, cs, 7);
    tar.append(h, sizeof h);
    tar += m.data;
    tar.append((512 - m.data.size() % 512) % 512, '\0');
  }
  return tar;
}

/// Writes `members` as a tar archive built header by header, through gzip.
inline void WriteRawTarGz(const std::string& path, const std::vector<RawMember>& members) {
  std::string tar = RawTarMembers(members);
  tar.append(1024, '\0');
  testsupport::WriteGzipFile(path, tar.data(), tar.size());
}

/// Every path below `dir` with its kind and contents (or link target), so
/// that two snapshots compare equal exactly when nothing changed.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = "file:" + ss.str();
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

}  // namespace reporter::testing
