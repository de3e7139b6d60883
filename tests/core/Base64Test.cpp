/*
 * Checks base64Encode and base64Decode against known vectors, the empty string included, and shows
 * the decoder returning no value for anything that is not strict padded base64.
 */
#include "core/Base64.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    Bytes raw(plain.begin(), plain.end());
    EXPECT_EQ(base64Encode(raw), encoded);
    EXPECT_EQ(base64Decode(encoded), raw) << encoded;
  }
}

TEST(Base64, RejectsWhatIsNotStrictBase64) {
  // Refused: missing or extra padding, nonzero unused bits as in Zh==, spaces, newlines, the
  // URL-safe '-', a leading '=' and padding in the middle.
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-v", "=Zm9", "Zg==Zg=="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace lumora
