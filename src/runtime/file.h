// Whole-file reads and writes on descriptors, with errors in the "op path: reason"
// form. Every call retries interrupted system calls and short transfers itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/unique_fd.h"

namespace rt {

/// open(2) of `path` with `flags` (O_CLOEXEC is the caller's to give).
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0644);

/// One read(2) of at most `len` bytes; 0 at the end of the file.
/// `name` is the path named in the error.
Result<size_t> ReadSome(int fd, char* buf, size_t len, std::string_view name);

/// Everything from the descriptor's position to the end of the file. More than
/// `limit` bytes fail with "read name: larger than N bytes" before they are all
/// in memory.
Result<std::string> ReadAll(int fd, std::string_view name, size_t limit = SIZE_MAX);

/// The whole content of the file at `path`, as ReadAll.
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);

/// Writes all of `data`. `written`, when given, gets how much went out, also
/// when the write fails part way; on failure errno is the write's.
Status WriteAll(int fd, std::string_view data, std::string_view name, size_t* written = nullptr);

/// Creates or truncates `path` and writes `data` into it. Not durable: after a
/// power cut the file may be empty or cut short.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

/// As WriteFile, and flushed to the disk before the file is closed. A failed
/// call removes the file again.
Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode = 0644);

/// Flushes the directory itself, so that a rename or a new name inside it
/// survives a power cut. An empty `dir` is the current one.
Status SyncDir(const std::string& dir);

/// Replaces `path` so that after a power cut it holds either its old or its new
/// content, never a mix: writes `path`.tmp, flushes it, renames it over `path`
/// and flushes the directory. A failed call leaves `path` as it was and no
/// temporary file behind.
Status WriteFileDurably(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace rt
