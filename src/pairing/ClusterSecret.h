#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/Bytes.h"

namespace lumora::pairing {

// The secret that the instances of one pairing service share, read from a
// file only its owner may read (mode 0600 or narrower). Surrounding white
// space is dropped; at least 16 bytes must remain. Nothing, with `error`
// saying why, otherwise.
std::optional<Bytes> loadClusterSecret(const std::filesystem::path& path, std::string* error);

}  // namespace lumora::pairing
