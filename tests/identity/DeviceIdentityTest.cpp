#include "identity/DeviceIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/AtomicFile.h"
#include "core/Base64.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

TEST(DeviceIdentity, LuhnValidityAndTag) {
  struct Case {
    const char* text;
    bool valid;
    int tag;
  } cases[] = {
      {"123456782", true, 678},   {"123456789", false, 678}, {"123 456 782", true, 678},
      {"12345", false, 0},        {"", false, 0},             {"1234567820", false, 0},
      {"000000000", true, 0},     {"79927398713", false, 0},  {"abc123456782x", true, 678},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceIdentity::isValidID(c.text), c.valid) << c.text;
    EXPECT_EQ(DeviceIdentity::tagFromID(c.text), c.tag) << c.text;
  }
  // Every payload has exactly one check digit that validates.
  for (const char* payload : {"12345678", "00000001", "99999999", "40000000"}) {
    int valid = 0;
    for (char d = '0'; d <= '9'; ++d) valid += DeviceIdentity::isValidID(std::string(payload) + d);
    EXPECT_EQ(valid, 1) << payload;
  }
  EXPECT_EQ(DeviceIdentity::luhnCheckDigit("12345678"), 2);
}

TEST(DeviceIdentity, WeakPasscodes) {
  struct Case {
    std::string code;
    bool weak;
  };
  std::vector<Case> cases = {
      {"", true},        {"12345", true},   {"1234567", true}, {"000000", true}, {"999999", true},
      {"123456", true},  {"654321", true},  {"012345", true},  {"543210", true}, {"123123", true},
      {"121212", true},  {"112233", true},  {"159753", true},  {"147258", true}, {"111222", true},
      {"222111", true},  {"696969", true},  {"234567", true},  {"345678", true}, {"456789", true},
      {"987654", true},  {"876543", true},  {"765432", true},  {"123 456", true},
      {"482916", false}, {"012346", false}, {"890123", false}, {"098765", false}, {"4829 16", false},
  };
  for (char d = '0'; d <= '9'; ++d) cases.push_back({std::string(6, d), true});
  for (const auto& c : cases) EXPECT_EQ(DeviceIdentity::isWeakPasscode(c.code), c.weak) << c.code;
}

TEST(DeviceIdentity, NewPasscodesAreSixDigitsAndNeverWeak) {
  bool sawLeadingZeroOrVariety = false;
  std::string first = DeviceIdentity::newPasscode();
  for (int i = 0; i < 300; ++i) {
    auto code = DeviceIdentity::newPasscode();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(DeviceIdentity::digitsOf(code), code);
    ASSERT_FALSE(DeviceIdentity::isWeakPasscode(code));
    sawLeadingZeroOrVariety |= code != first;
  }
  EXPECT_TRUE(sawLeadingZeroOrVariety);
}

TEST(DeviceIdentity, FormattingAndGrouping) {
  EXPECT_EQ(DeviceIdentity::grouped("12a3456789012", 3, 9), "123 456 789");
  EXPECT_EQ(DeviceIdentity::grouped("04 82-91", 3, 6), "048 291");
  EXPECT_EQ(DeviceIdentity::grouped("abc", 3, 9), "");

  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  DeviceIdentity identity(secrets);
  identity.signingKey();  // an ID without a key would be dropped at load
  secrets.write("123456782", "lumra.device.id");
  secrets.write("048291", "lumra.device.passcode");
  identity.load();
  EXPECT_EQ(identity.formattedID(), "123 456 782");
  EXPECT_EQ(identity.formattedPasscode(), "048 291");
  identity.clearID();
  identity.setID("12345");  // invalid: ignored
  EXPECT_EQ(identity.formattedID(), "");
}

TEST(DeviceIdentity, FirstLoadCreatesPasscodeAndKeyAndKeepsThem) {
  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  DeviceIdentity identity(secrets);
  EXPECT_EQ(identity.passcode(), "");
  identity.load();
  EXPECT_EQ(identity.id(), "");
  EXPECT_EQ(identity.tag(), 0);
  EXPECT_EQ(secrets.read("lumra.device.passcode"), identity.passcode());
  auto keyText = secrets.read("lumra.device.signing");
  ASSERT_TRUE(keyText);
  EXPECT_EQ(base64Decode(*keyText)->size(), 32u);

  DeviceIdentity again(secrets);
  again.load();
  EXPECT_EQ(again.passcode(), identity.passcode());
  EXPECT_EQ(again.signingKey(), identity.signingKey());
}

TEST(DeviceIdentity, StoredPasscodeWithLeadingZeroIsReadBack) {
  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  secrets.write("012946", "lumra.device.passcode");
  DeviceIdentity identity(secrets);
  identity.load();
  EXPECT_EQ(identity.passcode(), "012946");
}

TEST(DeviceIdentity, LostOrDamagedSigningKeyClearsTheID) {
  const std::string damaged[] = {"", "not base64!!", "AAAA", base64Encode(Bytes(31, 7)), base64Encode(Bytes(33, 7))};
  for (const auto& content : damaged) {
    test::TempFolder dir;
    SecretFile secrets(dir / "tavro");
    DeviceIdentity identity(secrets);
    identity.load();
    identity.setID("123456782");
    ASSERT_EQ(identity.tag(), 678);
    const auto oldKey = identity.signingKey();

    if (content.empty())
      std::filesystem::remove(secrets.pathFor("lumra.device.signing"));
    else
      ASSERT_TRUE(writeFileAtomically(secrets.pathFor("lumra.device.signing"), content, 0600));

    DeviceIdentity restarted(secrets);
    restarted.load();
    EXPECT_EQ(restarted.id(), "") << content;
    EXPECT_EQ(restarted.tag(), 0);
    EXPECT_FALSE(std::filesystem::exists(secrets.pathFor("lumra.device.id")));
    EXPECT_NE(restarted.signingKey(), oldKey);
    EXPECT_EQ(base64Decode(*secrets.read("lumra.device.signing"))->size(), 32u);
  }
}

TEST(DeviceIdentity, SetIDWithTheCurrentIDWritesNothingAndObserversSeeOnlyChanges) {
  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  DeviceIdentity identity(secrets);
  identity.load();
  int idChanges = 0, tagChanges = 0;
  identity.idField().observe([&](const std::string&) { ++idChanges; });
  identity.tagField().observe([&](const int&) { ++tagChanges; });

  identity.setID("123456782");
  EXPECT_EQ(secrets.read("lumra.device.id"), "123456782");
  EXPECT_EQ(idChanges, 1);
  EXPECT_EQ(tagChanges, 1);

  // Replace the file by hand: a second setID with the same ID must not rewrite it.
  std::filesystem::remove(secrets.pathFor("lumra.device.id"));
  identity.setID("123456782");
  EXPECT_FALSE(secrets.read("lumra.device.id"));
  EXPECT_EQ(idChanges, 1);

  identity.setID("123456789");  // bad check digit
  EXPECT_EQ(identity.id(), "123456782");
  // Another ID with the same tag: the tag observers stay silent.
  identity.setID("000006783");
  EXPECT_TRUE(DeviceIdentity::isValidID("000006783"));
  EXPECT_EQ(identity.id(), "000006783");
  EXPECT_EQ(tagChanges, 1);
}

TEST(DeviceIdentity, RegeneratedPasscodeIsStored) {
  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  DeviceIdentity identity(secrets);
  identity.load();
  auto fresh = identity.regeneratePasscode();
  EXPECT_EQ(identity.passcode(), fresh);
  EXPECT_EQ(secrets.read("lumra.device.passcode"), fresh);
}

TEST(DeviceIdentity, UnreadableSecretsAreReplacedOrSkipped) {
  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  std::filesystem::create_directories(secrets.pathFor("lumra.device.id"));
  DeviceIdentity identity(secrets);
  identity.load();
  EXPECT_EQ(identity.id(), "");
  EXPECT_EQ(identity.passcode().size(), 6u);
}

}  // namespace
}  // namespace lumora
