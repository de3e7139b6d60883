/*
 * Checks graphemeCount, which counts what a reader sees as characters in UTF-8 text. A table of
 * cases covers combining marks, ZWJ emoji, flags, CRLF, Hangul jamo and invalid bytes. A second
 * test checks that the optional limit caps the count.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Graphemes.h"

namespace lumora {
namespace {

std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Graphemes, CountsWhatAReaderSeesNotBytesOrCodePoints) {
  // The invalid-bytes literal is split after \xfe so that the b is not read as another hex digit
  // of the escape.
  const struct {
    const char* what;
    std::string text;
    size_t expected;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"crlf is one", "a\r\nb", 3},
      {"precomposed Vietnamese", "Tiếng Việt", 10},
      {"decomposed: e + circumflex + acute", "Tie\u0302\u0301ng", 5},
      {"family joined by ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},
      {"flag from two regional indicators", "\U0001F1FB\U0001F1F3", 1},
      {"two flags", "\U0001F1FB\U0001F1F3\U0001F1EF\U0001F1F5", 2},
      {"skin tone modifier", "\U0001F44D\U0001F3FD", 1},
      {"keycap sequence", "1\uFE0F\u20E3", 1},
      {"Hangul jamo syllable", "\u1100\u1161\u11A8", 1},
      {"invalid bytes count one each", "a\xff\xfe" "b", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.expected) << c.what;
}

TEST(Graphemes, StopsAtTheLimitItWasGiven) {
  // Each unit is e plus a combining acute accent, one grapheme in three bytes, so the text holds
  // 1000 graphemes in 3000 bytes.
  const auto text = repeat("e\u0301", 1000);
  EXPECT_EQ(graphemeCount(text), 1000u);
  EXPECT_EQ(graphemeCount(text, 10), 10u);
  // A limit above the real count returns the real count, and a limit of 0 returns 0.
  EXPECT_EQ(graphemeCount(text, 5000), 1000u);
  EXPECT_EQ(graphemeCount(text, 0), 0u);
}

}  // namespace
}  // namespace lumora
