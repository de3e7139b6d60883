/*
 * Exercises DeviceIdentity with gtest. The static helpers cover the Luhn-checked nine-digit ID,
 * its tag, passcode strength and digit grouping. Instance tests run a DeviceIdentity over a
 * SecretFile in a temporary folder and check load(), setID, regeneratePasscode and the field
 * observers against the files the store writes. The read-error test runs load() in a forked child
 * that meets a fault and reports the result over a pipe. Byte snapshots of every secret file,
 * taken before and after, show that nothing changed.
 */
#include "identity/DeviceIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "core/AtomicFile.h"
#include "core/Base64.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

// The tag is the three digits after the fifth, so "123456782" gives 678. Non-digits are stripped
// first, which is why "abc123456782x" still validates. Any digit count other than nine fails and
// gives tag 0, even a Luhn-valid eleven-digit number.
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
    // Counts how many of the ten candidate final digits pass isValidID for this payload.
    int valid = 0;
    for (char d = '0'; d <= '9'; ++d) valid += DeviceIdentity::isValidID(std::string(payload) + d);
    EXPECT_EQ(valid, 1) << payload;
  }
  // Worked Luhn value: doubling every second digit from the right of 12345678 gives
  // 7,7,3,5,8,3,4,1. They sum to 38, and (10 - 8) % 10 = 2.
  EXPECT_EQ(DeviceIdentity::luhnCheckDigit("12345678"), 2);
}

TEST(DeviceIdentity, WeakPasscodes) {
  struct Case {
    std::string code;
    bool weak;
  };
  // Spaces are ignored, so "123 456" is weak like "123456". Fewer than six digits is weak. Runs do
  // not wrap past 9 or 0, so "890123" and "098765" pass.
  std::vector<Case> cases = {
      {"", true},        {"12345", true},   {"1234567", true}, {"000000", true}, {"999999", true},
      {"123456", true},  {"654321", true},  {"012345", true},  {"543210", true}, {"123123", true},
      {"121212", true},  {"112233", true},  {"159753", true},  {"147258", true}, {"111222", true},
      {"222111", true},  {"696969", true},  {"234567", true},  {"345678", true}, {"456789", true},
      {"987654", true},  {"876543", true},  {"765432", true},  {"123 456", true},
      {"482916", false}, {"012346", false}, {"890123", false}, {"098765", false}, {"4829 16", false},
  };
  // Adds all ten single-digit repeats, 000000 through 999999, as weak.
  for (char d = '0'; d <= '9'; ++d) cases.push_back({std::string(6, d), true});
  for (const auto& c : cases) EXPECT_EQ(DeviceIdentity::isWeakPasscode(c.code), c.weak) << c.code;
}

// 300 draws check shape and strength. The variety flag only shows that the generator does not
// return one fixed value.
TEST(DeviceIdentity, NewPasscodesAreSixDigitsAndNeverWeak) {
  bool sawLeadingZeroOrVariety = false;
  std::string first = DeviceIdentity::newPasscode();
  for (int i = 0; i < 300; ++i) {
    auto code = DeviceIdentity::newPasscode();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(DeviceIdentity::digitsOf(code), code);
    ASSERT_FALSE(DeviceIdentity::isWeakPasscode(code));
    // Becomes true once any draw differs from the first code.
    sawLeadingZeroOrVariety |= code != first;
  }
  EXPECT_TRUE(sawLeadingZeroOrVariety);
}

TEST(DeviceIdentity, FormattingAndGrouping) {
  // Digits are taken up to the limit and then spaced in threes: 12 digits with limit 9 keep only
  // 123456789. Input with no digits gives an empty string.
  EXPECT_EQ(DeviceIdentity::grouped("12a3456789012", 3, 9), "123 456 789");
  EXPECT_EQ(DeviceIdentity::grouped("04 82-91", 3, 6), "048 291");
  EXPECT_EQ(DeviceIdentity::grouped("abc", 3, 9), "");

  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  DeviceIdentity identity(secrets);
  identity.signingKey();  // an ID without a key would be dropped at load
  // The values are written straight to the store under their keys, so load() picks them up as
  // stored values.
  secrets.write("123456782", "lumra.device.id");
  secrets.write("048291", "lumra.device.passcode");
  identity.load();
  EXPECT_EQ(identity.formattedID(), "123 456 782");
  EXPECT_EQ(identity.formattedPasscode(), "048 291");
  // After clearID the invalid setID leaves the ID empty, so the formatted form is empty too.
  identity.clearID();
  identity.setID("12345");  // invalid: ignored
  EXPECT_EQ(identity.formattedID(), "");
}

// The first load on an empty store leaves the ID empty with tag 0. It creates and persists a
// passcode and a 32-byte signing key, which a second instance then reads back unchanged.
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
  // The key is stored as base64 text, so its length is checked after decoding.
  EXPECT_EQ(base64Decode(*keyText)->size(), 32u);

  DeviceIdentity again(secrets);
  again.load();
  EXPECT_EQ(again.passcode(), identity.passcode());
  EXPECT_EQ(again.signingKey(), identity.signingKey());
}

TEST(DeviceIdentity, StoredPasscodeWithLeadingZeroIsReadBack) {
  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  // Stored before any instance exists, to show the passcode is read as text and its leading zero
  // is kept.
  secrets.write("012946", "lumra.device.passcode");
  DeviceIdentity identity(secrets);
  identity.load();
  EXPECT_EQ(identity.passcode(), "012946");
}

TEST(DeviceIdentity, LostOrDamagedSigningKeyClearsTheID) {
  // An empty entry means the key file is deleted. The others are not base64, decode to 3 bytes, or
  // are one byte short of or over 32.
  const std::string damaged[] = {"", "not base64!!", "AAAA", base64Encode(Bytes(31, 7)), base64Encode(Bytes(33, 7))};
  for (const auto& content : damaged) {
    test::TempFolder dir;
    SecretFile secrets(dir / "tavro");
    DeviceIdentity identity(secrets);
    identity.load();
    identity.setID("123456782");
    ASSERT_EQ(identity.tag(), 678);
    const auto oldKey = identity.signingKey();

    // The change happens after setID has written the ID file, so the restart meets an ID whose key
    // is gone or unusable.
    if (content.empty())
      std::filesystem::remove(secrets.pathFor("lumra.device.signing"));
    else
      ASSERT_TRUE(writeFileAtomically(secrets.pathFor("lumra.device.signing"), content, 0600));

    DeviceIdentity restarted(secrets);
    restarted.load();
    EXPECT_EQ(restarted.id(), "") << content;
    EXPECT_EQ(restarted.tag(), 0);
    // The ID is cleared in the store as well as in memory, and a fresh 32-byte key replaces the
    // bad one.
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
  // Observers count notifications so that the test can tell a real change from a repeated value.
  identity.idField().observe([&](const std::string&) { ++idChanges; });
  identity.tagField().observe([&](const int&) { ++tagChanges; });

  identity.setID("123456782");
  EXPECT_EQ(secrets.read("lumra.device.id"), "123456782");
  EXPECT_EQ(idChanges, 1);
  EXPECT_EQ(tagChanges, 1);

  // Replace the file by hand: a second setID with the same ID must not rewrite it.
  std::filesystem::remove(secrets.pathFor("lumra.device.id"));
  // Same ID again: no file is written and no observer fires.
  identity.setID("123456782");
  EXPECT_FALSE(secrets.read("lumra.device.id"));
  EXPECT_EQ(idChanges, 1);

  // A failed check digit is ignored and the previous ID stays.
  identity.setID("123456789");  // bad check digit
  EXPECT_EQ(identity.id(), "123456782");
  // Another ID with the same tag: the tag observers stay silent.
  identity.setID("000006783");
  // "000006783" has the same tag 678, so only the ID observer fires and tagChanges stays at 1.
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

// Every secret file's bytes, to show that a failed load touched none of them.
std::map<std::string, std::string> snapshot(const SecretFile& secrets) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(secrets.folder()))
    if (entry.is_regular_file()) files[entry.path().filename()] = readWholeFile(entry.path()).value_or("?");
  return files;
}

// Faults that load() meets in the child: no descriptors left, no permission, or a folder where a
// file should be.
enum class Fault { descriptors, permission, folder };

struct LoadReport {
  int error = 0;  // 0: loaded
  std::string file;
  // True when the child's ID and passcode stayed empty after a failure.
  bool valuesKept = true;  // nothing stood in for what could not be read
};

// load() in a child process that meets `fault`: out of file descriptors, or
// (as root) a user that may not read the root-owned `secret`.
LoadReport loadInChild(const SecretFile& secrets, Fault fault) {
  // The pipe carries one report line from the child. Its read end gets EOF once the child exits.
  int report[2];
  if (::pipe(report) != 0) return {-1, "pipe", false};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // Duplicates descriptor 0 until dup fails, so any open inside load() fails with EMFILE.
    if (fault == Fault::descriptors)
      while (::dup(0) >= 0) {
      }
    // Only under root does the child switch to user and group 65534. Exiting here without a write
    // makes the parent see no report.
    if (fault == Fault::permission && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    DeviceIdentity identity(secrets);
    const auto failure = identity.load();
    const bool kept = identity.id().empty() && identity.passcode().empty();
    // Line format: error code, kept flag, then the path after one space. A successful load sends
    // "0 1 ".
    const std::string line =
        failure ? std::to_string(failure->error) + " " + (kept ? "1 " : "0 ") + failure->file.string() : "0 1 ";
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buffer[512];
  // Reads until EOF, which comes when the child exits and closes its write end.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, size_t(n));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  LoadReport out;
  std::istringstream in(line);
  int kept = 0;
  if (!(in >> out.error >> kept)) return {-1, "no report: " + line, false};
  // Skips the single space, so getline keeps the whole path even if it contains spaces.
  in.get();
  std::getline(in, out.file);
  out.valuesKept = kept == 1;
  return out;
}

// Makes `secret` unreadable for the child: mode 0 as a user; as root, every
// other file goes to the child's user and the folders let it pass.
void denyReading(const SecretFile& secrets, std::string_view secret, const std::filesystem::path& top) {
  ::chmod(secrets.pathFor(secret).c_str(), 0);
  // Mode 0 alone is enough when not root, because the owner then cannot read the file.
  if (::geteuid() != 0) return;
  // As root, every other secret file goes to user 65534 and the folders are opened for traversal.
  // Only the target file then fails, with EACCES.
  for (const auto& entry : std::filesystem::directory_iterator(secrets.folder()))
    if (entry.path() != secrets.pathFor(secret)) (void)!::chown(entry.path().c_str(), 65534, 65534);
  ::chmod(top.c_str(), 0711);
  ::chmod(secrets.folder().c_str(), 0711);
}

// Only a missing file is made anew; any other read error stops the load with
// nothing changed, so a passing fault cannot cost the machine its ID and key.
TEST(DeviceIdentity, ReadErrorsOtherThanMissingChangeNothing) {
  // Each case names the secret that should fail, the fault that causes it, and the errno load()
  // must report.
  struct Case {
    const char* what;
    std::string_view secret;
    Fault fault;
    int error;
  } cases[] = {
      {"out of descriptors", DeviceIdentity::kPasscodeKey, Fault::descriptors, EMFILE},
      {"key file unreadable", DeviceIdentity::kSigningKey, Fault::permission, EACCES},
      {"ID file unreadable", DeviceIdentity::kIDKey, Fault::permission, EACCES},
      {"a folder where the passcode file was", DeviceIdentity::kPasscodeKey, Fault::folder, EISDIR},
  };
  for (const auto& c : cases) {
    test::TempFolder dir;
    SecretFile secrets(dir / "tavro");
    DeviceIdentity first(secrets);
    // A clean first load creates the files, then setID stores the ID before the fault is set up.
    ASSERT_FALSE(first.load()) << c.what;
    first.setID("123456782");
    const auto key = first.signingKey();
    const auto target = secrets.pathFor(c.secret);
    if (c.fault == Fault::permission) denyReading(secrets, c.secret, dir.path());
    if (c.fault == Fault::folder) {
      std::filesystem::remove(target);
      std::filesystem::create_directory(target);
    }
    // Taken after the fault is in place, so the comparison covers only what the child's load did.
    const auto before = snapshot(secrets);

    // The fault runs in a child so that dropping privileges and exhausting descriptors do not
    // affect the test process.
    const auto report = loadInChild(secrets, c.fault);
    EXPECT_EQ(report.error, c.error) << c.what << ": " << std::strerror(report.error);
    EXPECT_EQ(report.file, target.string()) << c.what;
    EXPECT_TRUE(report.valuesKept) << c.what;
    EXPECT_EQ(snapshot(secrets), before) << c.what;
    EXPECT_EQ(readWholeFile(secrets.pathFor(DeviceIdentity::kIDKey)), "123456782") << c.what;

    // Once the fault has passed, the same ID and key come back.
    if (c.fault == Fault::permission) ::chmod(target.c_str(), 0600);
    // A folder target is replaced by a real passcode file so that the next load can read it.
    if (c.fault == Fault::folder) {
      std::filesystem::remove(target);
      secrets.write("048291", DeviceIdentity::kPasscodeKey);
    }
    // A new instance must load cleanly and recover the same ID and key, so the failed load
    // destroyed neither.
    DeviceIdentity third(secrets);
    ASSERT_FALSE(third.load()) << c.what;
    EXPECT_EQ(third.id(), "123456782") << c.what;
    EXPECT_EQ(third.signingKey(), key) << c.what;
  }
}

// A pre-existing folder with mode 0755 must be left at exactly 0700 after load().
TEST(DeviceIdentity, AWiderSecretsFolderIsNarrowedTo0700) {
  test::TempFolder dir;
  std::filesystem::create_directories(dir / "tavro");
  ::chmod((dir / "tavro").c_str(), 0755);
  DeviceIdentity identity{SecretFile(dir / "tavro")};
  ASSERT_FALSE(identity.load());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tavro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace lumora
