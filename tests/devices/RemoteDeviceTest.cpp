/*
 * Checks that a RemoteDevice list survives an encode/decode round trip with absent optional
 * members left out. It also checks that newUUID produces distinct canonical version-4 UUIDs, and
 * that canonicalUUID uppercases good input and rejects bad input.
 */
#include "devices/RemoteDevice.h"

#include <gtest/gtest.h>

#include <set>

namespace lumora {
namespace {

TEST(RemoteDevice, EncodesOptionalMembersOnlyWhenPresent) {
  RemoteDevice full{"6B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70", "Máy \"A\"", "123456782", 12.5,
                    "aa:bb:cc:dd:ee:ff", "192.168.1.20", 30};
  // Zero date and empty optionals: encoded as dateAdded 0.0 with no mac, lanIP or wakeEvery keys.
  RemoteDevice bare{"7B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70", "B", "000000018", 0, {}, {}, {}};
  const auto text = RemoteDevice::encodeList({full, bare});
  EXPECT_EQ(text,
            R"([{"id":"6B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70","name":"Máy \"A\"","deviceID":"123456782",)"
            R"("dateAdded":12.5,"mac":"aa:bb:cc:dd:ee:ff","lanIP":"192.168.1.20","wakeEvery":30},)"
            R"({"id":"7B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70","name":"B","deviceID":"000000018","dateAdded":0.0}])");
  auto decoded = RemoteDevice::decodeList(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<RemoteDevice>{full, bare}));
}

TEST(RemoteDevice, NewIdentitiesAreCanonicalVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = RemoteDevice::newUUID();
    EXPECT_EQ(RemoteDevice::canonicalUUID(id), id);
    // In the 8-4-4-4-12 layout index 14 holds the version digit and index 19 the variant digit,
    // here one of 8, 9, A or B.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(RemoteDevice::canonicalUUID("6b0e5d5a-3c1f-4b8e-9f1a-2d3c4b5a6f70"), "6B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70");
  // A misplaced hyphen or a non-hex character makes the UUID refused.
  EXPECT_FALSE(RemoteDevice::canonicalUUID("6b0e5d5a3c1f-4b8e-9f1a-2d3c4b5a6f70-"));
  EXPECT_FALSE(RemoteDevice::canonicalUUID("6b0e5d5a-3c1f-4b8e-9f1a-2d3c4b5a6f7g"));
}

}  // namespace
}  // namespace lumora
