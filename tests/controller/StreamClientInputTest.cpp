// The input messages the client builds, read back as frames from its connection.
#include <gtest/gtest.h>

#include "controller/InputCommand.h"
#include "controller/ShortcutCatalog.h"
#include "controller/StreamClient.h"
#include "core/UserDefaults.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

// A connection that keeps what the client sends and never answers.
class RecordingTransport final : public SessionTransport {
 public:
  // Never calls the handler, so the client never gets an answer and stays before the handshake.
  void read(ReadHandler) override {}
  // Every send is appended to one parser, so frames are rebuilt whatever the sends' boundaries
  // are. Completion is reported at once.
  void send(Bytes bytes, SendHandler done, Delivery = Delivery::reliable) override {
    {
      std::lock_guard lock(mutex);
      parser.append(bytes);
    }
    if (done) done(true);
  }
  void cancel() override {}
  bool carriesMessages() const override { return false; }
  std::string peerHost() const override { return "127.0.0.1"; }
  std::string peerEndpoint() const override { return "127.0.0.1:5910"; }

  // Returns the next complete frame's type code and a copy of its payload, or nothing while the
  // parser holds no whole frame.
  std::optional<std::pair<int, Bytes>> take() {
    std::lock_guard lock(mutex);
    auto parsed = parser.parseFrame();
    if (parsed.status != ParseStatus::message) return std::nullopt;
    return std::pair<int, Bytes>{codeOf(parsed.frame.type), parsed.frame.copyPayload()};
  }

  std::mutex mutex;
  FrameParser parser;
};

class StreamClientInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testLogFile();
    client = StreamClient::create(runtime, main, defaults, nullptr, clock, timers);
    // Before the handshake the client's messages travel unsealed, so the
    // connection holds exactly the frames it built.
    client->adopt(transport, "123456782", "000000", "Đang chờ máy kia…");
    // The tests' sends only go out once the client is connected.
    ASSERT_TRUE(test::eventually([&] { return client->state.get() == StreamClient::State::connected; }));
  }
  void TearDown() override {
    client->disconnect();
    // Three rounds on the main strand let work posted by disconnect, and work that it posts,
    // finish before the runtime stops.
    for (int i = 0; i < 3; ++i) test::runOn(main.strand());
    runtime.stop();
  }
  // The next frame: its type code and payload exactly as on the wire.
  std::pair<int, Bytes> next() {
    std::optional<std::pair<int, Bytes>> frame;
    // Polls until a frame arrives. On timeout the {-1, {}} fallback makes the comparison fail
    // rather than throw.
    test::eventually([&] { return (frame = transport->take()).has_value(); });
    return frame.value_or(std::pair<int, Bytes>{-1, {}});
  }

  test::TempFolder prefs;
  UserDefaults defaults{prefs / "defaults.json"};
  test::SharedFakeClock clock;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::FakeTimers timers{clock};
  // Created with the fixture so that SetUp can hand it to the client and the tests can read from
  // it.
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<StreamClient> client;
};

using Wire = std::pair<int, Bytes>;

TEST_F(StreamClientInputTest, PointerKeyAndTextMessagesHaveTheirLayouts) {
  client->sendMouseMove(0.5f, 0.25f);
  client->sendMouseButton(true, true);
  client->sendMouseButton(false, false);
  client->sendScroll(-1.0f, 0.1f);
  client->sendScroll(0.0f, 2.0f, ScrollPhase::began);
  client->sendKey(0x0102, true);
  client->sendKey(6, false);
  client->sendText("\xC3\xA9");
  client->sendText("bad \xC3");  // not sent
  client->sendText("");          // not sent
  client->sendAction("showDesktop");
  client->sendModifiers(0x09);
  // The mouse move carries two big-endian floats: 0.5 is 3F000000 and 0.25 is 3E800000.
  EXPECT_EQ(next(), (Wire{11, {0x3F, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00}}));
  // One byte per bool argument; (true, true) gives 01 01.
  EXPECT_EQ(next(), (Wire{12, {0x01, 0x01}}));
  EXPECT_EQ(next(), (Wire{12, {0x00, 0x00}}));
  // -1.0 is BF800000 and 0.1 rounds to 3DCCCCCD. With no phase the payload is 8 bytes; began adds
  // a ninth byte, 01.
  EXPECT_EQ(next(), (Wire{13, {0xBF, 0x80, 0x00, 0x00, 0x3D, 0xCC, 0xCC, 0xCD}}));
  EXPECT_EQ(next(), (Wire{13, {0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01}}));
  // A 16-bit big-endian key code, then a pressed byte: 0x0102 gives 01 02 01.
  EXPECT_EQ(next(), (Wire{14, {0x01, 0x02, 0x01}}));
  EXPECT_EQ(next(), (Wire{14, {0x00, 0x06, 0x00}}));
  // The text goes out as its UTF-8 bytes. Neither the invalid sequence nor the empty string makes
  // a frame, so the action comes next.
  EXPECT_EQ(next(), (Wire{17, {0xC3, 0xA9}}));
  // The action name is sent as raw ASCII with no terminator, and the modifiers as a single byte.
  EXPECT_EQ(next(), (Wire{21, {'s', 'h', 'o', 'w', 'D', 'e', 's', 'k', 't', 'o', 'p'}}));
  EXPECT_EQ(next(), (Wire{19, {0x09}}));
}

TEST_F(StreamClientInputTest, LocalModifiersAreSentOnlyWhenTheyChange) {
  // The repeated 0x08 sends nothing; the key frame after 0x00 shows that no extra frame came
  // between.
  client->setLocalModifiers(0x08);
  client->setLocalModifiers(0x08);
  client->setLocalModifiers(0x00);
  client->sendKey(0, true);
  EXPECT_EQ(next(), (Wire{19, {0x08}}));
  EXPECT_EQ(next(), (Wire{19, {0x00}}));
  EXPECT_EQ(next(), (Wire{14, {0x00, 0x00, 0x01}}));
}

TEST_F(StreamClientInputTest, ShortcutsGoThroughTheClientAndGiveBackTheLocalModifiers) {
  const MacShortcut* redo = nullptr;
  const MacShortcut* overview = nullptr;
  for (const auto& group : ShortcutCatalog::groups())
    for (const auto& item : group.items) {
      if (item.nameKey == "sc.redo") redo = &item;
      if (item.nameKey == "sc.missionControl") overview = &item;
    }
  ASSERT_TRUE(redo && overview);
  client->setLocalModifiers(0x08);  // Shift held on this keyboard
  ShortcutCatalog::send(*redo, *client);
  ShortcutCatalog::send(*overview, *client);
  // This 0x08 comes from setLocalModifiers itself, not from the shortcut.
  EXPECT_EQ(next(), (Wire{19, {0x08}}));
  // The redo shortcut sends its own modifiers, presses and releases its key, then sends the local
  // modifiers again.
  EXPECT_EQ(next(), (Wire{19, {redo->mods}}));
  EXPECT_EQ(next(), (Wire{14, {0x00, uint8_t(redo->key), 0x01}}));
  EXPECT_EQ(next(), (Wire{14, {0x00, uint8_t(redo->key), 0x00}}));
  EXPECT_EQ(next(), (Wire{19, {0x08}}));
  // The mission-control item goes out as an action frame carrying its name, with no modifier
  // frames around it.
  EXPECT_EQ(next(), (Wire{21, {'m', 'i', 's', 's', 'i', 'o', 'n', 'C', 'o', 'n', 't', 'r', 'o', 'l'}}));
  client->sendKey(11, true);  // a marker: nothing came between
  EXPECT_EQ(next(), (Wire{14, {0x00, 0x0B, 0x01}}));
}

TEST(InputCommandParse, StepsAndTheirMistakes) {
  using Kind = InputCommand::Kind;
  auto ok = [](std::string_view text) {
    auto parsed = parseInputCommand(text);
    EXPECT_TRUE(std::holds_alternative<InputCommand>(parsed)) << text;
    // On a failed parse a default command is returned, so the remaining checks still run.
    return std::holds_alternative<InputCommand>(parsed) ? std::get<InputCommand>(parsed) : InputCommand{};
  };
  auto move = ok("move -0.2 1.7");
  EXPECT_EQ(move.kind, Kind::move);
  EXPECT_FLOAT_EQ(move.x, -0.2f);
  EXPECT_FLOAT_EQ(move.y, 1.7f);
  EXPECT_TRUE(ok("click right").right);
  EXPECT_FALSE(ok("down left").right);
  EXPECT_EQ(ok("scroll 0 0.1 7").phase, std::optional<uint8_t>(7));
  EXPECT_FALSE(ok("scroll 0 0.1").phase);
  EXPECT_EQ(ok("key 65535").key, 65535);
  EXPECT_EQ(ok("mods 9").mods, 9);
  // Everything after the first space is kept, so "text  two  spaces" gives " two  spaces".
  EXPECT_EQ(ok("text  two  spaces").text, " two  spaces");
  EXPECT_EQ(ok("shortcut sc.copy").text, "sc.copy");
  EXPECT_EQ(ok("action showDesktop").kind, Kind::action);
  // These inputs are rejected: an unknown verb, a wrong argument count, non-numbers, nan and inf,
  // key 65536 or -1, mods 256, phase 256, missing text or an action with two words, and invalid
  // UTF-8.
  for (std::string_view bad : {"", "  ", "jump 1 2", "move 1", "move 1 2 3", "move x 2", "move nan 0",
                               "move inf 0", "down middle", "click", "key 65536", "key -1", "mods 256",
                               "scroll 0 0 256", "text", "action", "action a b", "text \xC3"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parseInputCommand(bad))) << bad;
  }
}

TEST_F(StreamClientInputTest, InputStepsSendTheirMessages) {
  for (const char* step : {"move 0.5 0.5", "click right", "key 0", "mods 8", "scroll 0 1 1", "text a",
                           "action launchpad", "shortcut sc.copy"}) {
    auto parsed = parseInputCommand(step);
    ASSERT_TRUE(std::holds_alternative<InputCommand>(parsed)) << step;
    // perform returns nothing on success and an error message otherwise.
    EXPECT_FALSE(perform(std::get<InputCommand>(parsed), *client)) << step;
  }
  auto unknown = std::get<InputCommand>(parseInputCommand("shortcut sc.nothing"));
  EXPECT_EQ(perform(unknown, *client), std::optional<std::string>("không có phím tắt sc.nothing"));
  EXPECT_EQ(next(), (Wire{11, {0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00}}));
  EXPECT_EQ(next(), (Wire{12, {0x01, 0x01}}));
  // For click right the first byte stays 01 while the second goes from 01 to 00: press, then
  // release.
  EXPECT_EQ(next(), (Wire{12, {0x01, 0x00}}));
  EXPECT_EQ(next(), (Wire{14, {0x00, 0x00, 0x01}}));
  EXPECT_EQ(next(), (Wire{14, {0x00, 0x00, 0x00}}));
  EXPECT_EQ(next(), (Wire{19, {0x08}}));
  // scroll 0 1 1: 1.0 is 3F800000, followed by phase byte 01.
  EXPECT_EQ(next(), (Wire{13, {0x00, 0x00, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00, 0x01}}));
  EXPECT_EQ(next(), (Wire{17, {'a'}}));
  EXPECT_EQ(next(), (Wire{21, {'l', 'a', 'u', 'n', 'c', 'h', 'p', 'a', 'd'}}));
  EXPECT_EQ(next(), (Wire{19, {0x04}}));  // Ctrl+C, then the local modifiers again
  EXPECT_EQ(next(), (Wire{14, {0x00, 0x08, 0x01}}));
  EXPECT_EQ(next(), (Wire{14, {0x00, 0x08, 0x00}}));
  // The restore sends 0x00 even though the mods 8 step sent 0x08, so that step does not change the
  // local modifiers the shortcut gives back.
  EXPECT_EQ(next(), (Wire{19, {0x00}}));
}

TEST_F(StreamClientInputTest, ApplicationAndWindowStepsSendTheirCommands) {
  // Turns the expected JSON text into the payload bytes to compare against.
  auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  struct Case {
    const char* step;
    uint8_t type;
    const char* payload;
  } cases[] = {
      {"app launch org.example.Tiny", 25, R"({"cmd":"launch","id":"org.example.Tiny"})"},
      {"app focus xterm", 25, R"({"cmd":"focus","id":"xterm"})"},
      {"app quit xterm", 25, R"({"cmd":"quit","id":"xterm"})"},
      {"app capture xterm", 25, R"({"cmd":"capture","id":"xterm"})"},
      {"app all", 25, R"({"cmd":"captureAll","id":""})"},
      {"window snap left", 27, R"({"cmd":"snap","to":"left"})"},
      {"window move 10 -5", 27, R"({"cmd":"move","dx":10.0,"dy":-5.0})"},
      {"window resize -200 -100", 27, R"({"cmd":"resize","dh":-100.0,"dw":-200.0})"},
  };
  for (const auto& c : cases) {
    auto parsed = parseInputCommand(c.step);
    ASSERT_TRUE(std::holds_alternative<InputCommand>(parsed)) << c.step;
    EXPECT_FALSE(perform(std::get<InputCommand>(parsed), *client)) << c.step;
    // The payload is compared byte for byte, so key order and number form matter: resize puts dh
    // before dw, and move writes 10 as 10.0.
    EXPECT_EQ(next(), (Wire{c.type, bytes(c.payload)})) << c.step;
  }
  // Each of these is rejected by the parser before anything is sent.
  for (std::string_view bad : {"app", "app launch", "app all x", "app open x", "app launch a b", "window",
                               "window snap", "window move 1", "window resize a b", "window spin 1 2"})
    EXPECT_TRUE(std::holds_alternative<std::string>(parseInputCommand(bad))) << bad;
}

}  // namespace
}  // namespace lumora
