/*
 * Checks WakeHelperCommand::parse, which turns helper arguments into either a command or an error
 * text held in a variant, against a fixed now. The only accepted inputs are clear alone, or set
 * with a plain decimal epoch second that is after now and at most 48 hours ahead. Everything else
 * in the list, including signs, spaces, hex, extra words and upper case, must give the string
 * alternative. The last loop checks that a command's arguments() parse back to the same command.
 */
#include "power/WakeHelperCommand.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(WakeHelperCommand, OnlyAFutureTimeOrClearIsAccepted) {
  const Clock::Wall now{1'800'000'000s};
  using Action = WakeHelperCommand::Action;
  EXPECT_EQ(std::get<WakeHelperCommand>(WakeHelperCommand::parse({"clear"}, now)), (WakeHelperCommand{Action::clear, 0}));
  EXPECT_EQ(std::get<WakeHelperCommand>(WakeHelperCommand::parse({"set", "1800000600"}, now)),
            (WakeHelperCommand{Action::set, 1'800'000'600}));
  // 1'800'172'800 − 1'800'000'000 = 172'800 s, exactly 48 h; the next second is in the refused
  // list.
  EXPECT_EQ(std::get<WakeHelperCommand>(WakeHelperCommand::parse({"set", "1800172800"}, now)).epochSeconds,
            1'800'172'800);  // 48 hours ahead, the furthest
  const std::vector<std::vector<std::string_view>> refused = {
      {},
      {"set"},
      {"clear", "now"},
      {"set", "1800000600", "extra"},
      {"--help"},
      {"set", "1800000000"},   // now
      {"set", "1799999999"},   // past
      {"set", "1800172801"},   // beyond 48 hours
      {"set", "+1800000600"},
      {"set", "-5"},
      {"set", "1800000600 "},
      {"set", "0x6b49d200"},
      {"set", "9999999999999"},
      {"set", ""},
      {"SET", "1800000600"},
  };
  for (const auto& args : refused) {
    auto parsed = WakeHelperCommand::parse(args, now);
    // The last argument names the failing case in the output.
    EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << (args.empty() ? "" : args.back());
  }
  // What the alarm client passes is what the helper accepts.
  for (auto command : {WakeHelperCommand{Action::clear, 0}, WakeHelperCommand{Action::set, 1'800'003'600}}) {
    auto args = command.arguments();
    std::vector<std::string_view> views(args.begin(), args.end());
    // arguments() gives owned strings, so views are built over them before they are parsed.
    EXPECT_EQ(std::get<WakeHelperCommand>(WakeHelperCommand::parse(views, now)), command);
  }
}

}  // namespace
}  // namespace lumora
