#pragma once
#include <string>
#include <string_view>

namespace lumora {

// The name a received file is stored under, from the name its sender gave:
// only the last path component; "lumra-file" when that is empty, "." or "..".
// Control characters (NUL, line breaks) become "_" and a name is cut to
// kMaxBytes on a character boundary, keeping its extension, so that the
// name always works as one file name and one log line.
std::string sanitizedFileName(std::string_view name);
inline constexpr size_t kMaxFileNameBytes = 200;

// The n-th alternative to a taken name: "report (2).pdf", "README (2)".
std::string numberedFileName(const std::string& name, int n);

}  // namespace lumora
