# cmake -DIN=<file> -DOUT=<file.cpp> -DSYMBOL=<name> -P EmbedText.cmake
# Writes a C++ source that defines `std::string_view lumora::embedded::SYMBOL()`
# returning the bytes of IN. Bytes are written as hex so any content is safe.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; edit that file instead.
#include <string_view>

namespace lumora::embedded {
namespace {
constexpr char kBytes[] = {
    ${bytes}'\\0'};
}  // namespace
std::string_view ${SYMBOL}() { return std::string_view(kBytes, ${size}); }
}  // namespace lumora::embedded
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
