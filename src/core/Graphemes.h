#pragma once
#include <cstddef>
#include <limits>
#include <string_view>

namespace lumora {

// The number of user-perceived characters (extended grapheme clusters) in
// UTF-8 text: "é" written as e + U+0301 counts once, and so does a family
// emoji joined with ZWJs. Counting stops at `stopAt`, so a limit check on a
// large text costs no more than the limit. Invalid bytes count as one each.
size_t graphemeCount(std::string_view utf8, size_t stopAt = std::numeric_limits<size_t>::max());

}  // namespace lumora
