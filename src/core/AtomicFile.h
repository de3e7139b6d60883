#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// Writes `bytes` to a temporary file beside `path`, flushes it, gives it `mode`
// and renames it over `path`, so readers see the old or the new content, never
// a mix. Returns false on any failure (the old file is then untouched).
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates `folder` and its parents; a new folder gets `mode`. True when it exists afterwards.
bool makeFolder(const std::filesystem::path& folder, mode_t mode);

// The whole file, or nothing when it cannot be read (missing, a folder, no permission).
std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                         size_t maxBytes = 64 * 1024 * 1024);
// The same, and why not: `error` is errno (ENOENT: no such file; EISDIR or
// EINVAL: not a regular file; EFBIG: over maxBytes), 0 when read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, size_t maxBytes, int& error);

}  // namespace lumora
