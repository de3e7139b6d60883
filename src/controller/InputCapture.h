#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "host/InputMapping.h"

namespace lumora {

// Where the picture is drawn inside a view, in the view's pixels.
struct VideoRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const VideoRect&) const = default;
};

// The picture scaled to fit the view with its aspect kept and centred, edges
// on whole pixels; the whole view when the picture's size is not known yet.
VideoRect videoRect(double viewWidth, double viewHeight, double pictureWidth, double pictureHeight);

// A view point as fractions of the picture, origin top-left (view y grows
// downward): the first column and row are 0, the last are 1. Nothing when the
// point lies outside the picture.
std::optional<std::pair<float, float>> pictureFraction(const VideoRect& rect, double x, double y);

// The wire modifier byte of the local keyboard's state.
struct LocalModifiers {
  bool control = false, alt = false, shift = false, super = false;
};
uint8_t modifierByte(const LocalModifiers& held);

// The wire key code that stands for a keysym as the host's table reads it
// back; nothing for keysyms the table has no key for (modifiers included).
std::optional<uint16_t> wireKeyCodeForKeysym(uint32_t keysym);

// The window's own close key: Control with ".".
bool closesWindow(uint32_t keysym, uint8_t modifierBits);

// What the captured input becomes on the wire. Implemented over the stream
// client; the view's thread.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void mouseMove(float x, float y) = 0;
  virtual void mouseButton(bool right, bool pressed) = 0;
  virtual void scroll(float dx, float dy) = 0;
  virtual void key(uint16_t keyCode, bool down) = 0;
  // The local modifier byte; the sink sends it only when it changed.
  virtual void modifiers(uint8_t bits) = 0;
  // Which host session input goes to next; when it changes, the host's
  // input state (the wheel's remainder) has started afresh.
  virtual uint64_t inputSession() const { return 0; }
};

// Turns the remote view's pointer, wheel and key events into session input
// and remembers what is held, so that everything can be let go at once.
class InputCapture {
 public:
  // Qt's angle units: one notch of a wheel.
  static constexpr int kNotch = 120;

  explicit InputCapture(InputSink& sink) : sink_(sink) {}

  // The view's size and the host picture's size (0 while unknown).
  void setGeometry(double viewWidth, double viewHeight, double pictureWidth, double pictureHeight);
  const VideoRect& rect() const { return rect_; }

  void pointerMoved(double x, double y);
  // The button goes out even when the point is over the bars, so presses and
  // releases stay paired on the host.
  void button(bool right, bool down, double x, double y);
  // A wheel in angle units (kNotch a notch; positive: up and left): each
  // notch is exactly one wheel click on the host.
  void wheel(int angleX, int angleY);
  // A touchpad's pixel distances (positive: up and left), in proportion to
  // the shown picture.
  void pixelScroll(double dx, double dy);
  // A key by the keysym its key types without modifiers; keys the wire has no
  // code for are dropped.
  void key(uint32_t baseKeysym, bool down);
  void modifiers(const LocalModifiers& held);
  // Releases every key and button still held and clears the modifiers.
  void releaseAll();

  bool holding() const { return !keys_.empty() || !buttons_.empty() || modifiers_ != 0; }

 private:
  // One host axis: the host turns fractions into pixels and pixels into
  // clicks with a remainder; mirroring that lets a notch land exactly.
  struct Axis {
    WheelAccumulator host;
    float notches(int count, double extent);
    float fraction(double fraction, double extent);
  };
  void sendScroll(float dx, float dy);
  // The host's wheel remainders start afresh with each of its sessions.
  void followSession();

  InputSink& sink_;
  VideoRect rect_;
  double pictureWidth_ = 0, pictureHeight_ = 0;
  Axis horizontal_, vertical_;
  uint64_t mirroredSession_ = 0;  // the host session the axes mirror
  int angleCarryX_ = 0, angleCarryY_ = 0;
  std::set<uint16_t> keys_;
  std::set<bool> buttons_;  // false: left, true: right
  uint8_t modifiers_ = 0;
};

}  // namespace lumora
