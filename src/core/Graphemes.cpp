/*
 * Counts extended grapheme clusters with ICU's root-locale character break iterator over the UTF-8
 * in place. It stops early at the limit.
 */
#include "core/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace lumora {

size_t graphemeCount(std::string_view utf8, size_t stopAt) {
  if (utf8.empty() || stopAt == 0) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // UText reads the UTF-8 in place: no UTF-16 copy of a multi-megabyte text.
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> textGuard(text, &utext_close);
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // On ICU failure the byte count is returned, which is never below the true grapheme count.
  if (U_FAILURE(status) || !breaks) return utf8.size();
  breaks->setText(text, status);
  if (U_FAILURE(status)) return utf8.size();
  size_t count = 0;
  breaks->first();
  // Each boundary after the start closes one cluster; "e", U+0301, "x" gives 2.
  while (breaks->next() != icu::BreakIterator::DONE)
    if (++count >= stopAt) break;
  return count;
}

}  // namespace lumora
