// The X11 clipboard against another X client (xclip) on a private Xvfb.
#include <gtest/gtest.h>


#include "platform/x11/X11Clipboard.h"
#include "support/ChildProcess.h"
#include "support/FakeTimers.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"
#include "support/Xclip.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Several MB of mixed one- to four-byte characters.
std::string largeText(size_t bytes) {
  const std::string unit = "Lumora chia sẻ clipboard — ✓ 😀 line\n";
  // The text is built only from whole copies of unit, so its size never exceeds bytes and no
  // character is cut in half.
  std::string text;
  while (text.size() + unit.size() <= bytes) text += unit;
  return text;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display must be running before open can connect to it by name.
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    auto opened = X11Clipboard::open(xvfb_.name());
    // open returns either the clipboard or an error string, and that string is printed when
    // opening fails.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<X11Clipboard>>(opened)) << std::get<std::string>(opened);
    clip_ = std::get<std::shared_ptr<X11Clipboard>>(opened);
  }
  // Another program copies `bytes` as `type` and keeps serving it.
  std::unique_ptr<test::ChildProcess> copy(const std::string& bytes, const std::string& type = "UTF8_STRING") {
    // The count is read before xclip starts, so the wait below succeeds only on the owner change
    // caused by this copy.
    const auto before = clip_->changeCount();
    // The copies_ counter gives each call its own path in the temp folder.
    auto xclip = test::xclipCopy(xvfb_.name(), folder_ / ("copy" + std::to_string(++copies_)), bytes, type);
    // Seen through the owner-change notification.
    EXPECT_TRUE(test::eventually([&] { return clip_->changeCount() > before; }, 10s));
    // Callers keep this process alive for as long as they read what it copied.
    return xclip;
  }
  std::string paste(const std::string& type) { return test::xclipPaste(xvfb_.name(), type); }

  test::XvfbDisplay xvfb_{320, 240};
  test::TempFolder folder_;
  int copies_ = 0;
  std::shared_ptr<X11Clipboard> clip_;
};

TEST_F(X11ClipboardTest, ReadsWhatAnotherProgramCopied) {
  // Nothing has copied yet, so there is no text to read.
  EXPECT_EQ(clip_->text(), std::nullopt) << "no owner yet";
  const struct {
    std::string bytes;
    std::string type;
    std::string expected;
  } cases[] = {
      {"Tiếng Việt ✓", "UTF8_STRING", "Tiếng Việt ✓"},
      {"caf\xe9 cr\xe8me", "STRING", "café crème"},  // Latin-1 from an old client
  };
  for (const auto& c : cases) {
    auto owner = copy(c.bytes, c.type);
    // STRING bytes arrive as Latin-1, and text() returns them as UTF-8.
    EXPECT_EQ(clip_->text(), c.expected) << c.type;
  }
}

TEST_F(X11ClipboardTest, ServesItsTextAsEveryTextTypeUntilAnotherProgramTakesTheClipboard) {
  const auto before = clip_->changeCount();
  clip_->setText("Xin chào — ✓");
  // One setText raises the change count by exactly one.
  EXPECT_EQ(clip_->changeCount(), before + 1);
  // Serving a paste twice shows that a request neither gives up ownership nor uses up the text.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(paste("UTF8_STRING"), "Xin chào — ✓");
    EXPECT_EQ(paste("TEXT"), "Xin chào — ✓");
    // In Latin-1 the à becomes 0xE0, while the dash and the check mark have no Latin-1 form and
    // arrive as '?'.
    EXPECT_EQ(paste("STRING"), "Xin ch\xe0o ? ?");
  }
  const auto targets = paste("TARGETS");
  for (const char* name : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"})
    EXPECT_NE(targets.find(name), std::string::npos) << targets;

  // Once another program owns the clipboard, both clip_ and xclip see the new owner's text.
  auto other = copy("someone else's");
  EXPECT_EQ(clip_->text(), "someone else's");
  EXPECT_EQ(paste("UTF8_STRING"), "someone else's");
  clip_->setText("mine again");
  EXPECT_EQ(paste("UTF8_STRING"), "mine again");
}

TEST_F(X11ClipboardTest, LargeTextsGoByIncrInBothDirections) {
  // The text is large enough that, as the test name states, both directions use INCR transfers.
  const auto big = largeText(5'000'000);
  clip_->setText(big);
  const auto pasted = paste("UTF8_STRING");
  EXPECT_EQ(pasted.size(), big.size());
  // Comparing with == keeps a failure from printing megabytes of text.
  EXPECT_TRUE(pasted == big);

  // The prefix makes this text differ from the one clip_ set just before, so a stale read fails.
  const auto theirs = "theirs: " + largeText(5'000'000);
  auto owner = copy(theirs);
  const auto read = clip_->text();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), theirs.size());
  EXPECT_TRUE(*read == theirs);
}

TEST_F(X11ClipboardTest, AnImageOnlyClipboardHasNoText) {
  auto owner = copy(std::string("\x89PNG\r\n\x1a\n....", 12), "image/png");
  // The owner offers only image/png, so there is no text target to read.
  EXPECT_EQ(clip_->text(), std::nullopt);
}

}  // namespace
}  // namespace lumora
