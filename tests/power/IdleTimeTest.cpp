#include <gtest/gtest.h>

#include "platform/x11/XScreenSaverIdleTime.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(XScreenSaverIdleTime, KnownWithTheExtensionUnknownWithoutIt) {
  test::XvfbDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  auto idle = openXScreenSaverIdleTime(display.name());
  auto since = idle->sinceLastInput();
  ASSERT_TRUE(since);
  EXPECT_LT(*since, 600s);  // a server that just started
  idle->declareActivity();
  EXPECT_TRUE(idle->sinceLastInput());

  // Unknown idle time keeps the host awake, so these must answer nothing.
  test::XvfbDisplay bare(320, 240, 24, {"-extension", "MIT-SCREEN-SAVER"});
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(openXScreenSaverIdleTime(bare.name())->sinceLastInput());
  EXPECT_FALSE(openXScreenSaverIdleTime(":97531")->sinceLastInput());
}

}  // namespace
}  // namespace lumora
