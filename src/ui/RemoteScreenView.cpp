/*
 * A widget that shows the host's picture and turns local input into session input. A VideoSurface
 * child covers the whole widget and is drawn into by present. An InputCapture maps Qt pointer,
 * wheel, key and modifier events into the picture's rectangle and forwards them through
 * ClientInput to the StreamClient. setPictureSize and resizes both re-run layoutPicture, so the
 * capture and the surface always share one rectangle. Losing focus releases every held input and
 * drops the keyboard grab.
 */
#include "ui/RemoteScreenView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <iostream>

#include "platform/x11/XkbKeyLookup.h"
#include "ui/VideoSurface.h"

namespace lumora::ui {

// Forwards each InputSink call unchanged to the stream client. It holds a reference to the client,
// which client_ keeps alive because it is declared before, and so destroyed after, input_.
class RemoteScreenView::ClientInput final : public InputSink {
 public:
  explicit ClientInput(StreamClient& client) : client_(client) {}
  void mouseMove(float x, float y) override { client_.sendMouseMove(x, y); }
  void mouseButton(bool right, bool pressed) override { client_.sendMouseButton(right, pressed); }
  void scroll(float dx, float dy) override { client_.sendScroll(dx, dy); }
  void key(uint16_t keyCode, bool down) override { client_.sendKey(keyCode, down); }
  void modifiers(uint8_t bits) override { client_.setLocalModifiers(bits); }
  uint64_t inputSession() const override { return client_.inputSession(); }

 private:
  StreamClient& client_;
};

namespace {

// Modifier keys as Qt reports them; their own press is not yet in the event's
// modifier state, their release still is.
std::optional<Qt::KeyboardModifier> modifierOfKey(int key) {
  switch (key) {
    case Qt::Key_Shift: return Qt::ShiftModifier;
    case Qt::Key_Control: return Qt::ControlModifier;
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return Qt::AltModifier;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return Qt::MetaModifier;
    default: return std::nullopt;
  }
}

LocalModifiers localModifiers(Qt::KeyboardModifiers mods) {
  return {mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::AltModifier), mods.testFlag(Qt::ShiftModifier),
          mods.testFlag(Qt::MetaModifier)};
}

}  // namespace

// The initializers depend on declaration order: client_ must exist before input_ wraps it, and
// input_ before capture_ takes it.
RemoteScreenView::RemoteScreenView(std::shared_ptr<StreamClient> client, XkbKeyLookup* keys, QWidget* parent)
    : QWidget(parent),
      client_(std::move(client)),
      keys_(keys),
      input_(std::make_unique<ClientInput>(*client_)),
      capture_(*input_),
      surface_(makeVideoSurface(this)) {
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // With input methods off, keys arrive as plain key events rather than being composed into text.
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setCursor(Qt::ArrowCursor);
  surface_->widget()->setGeometry(rect());
  // Lowered below any other child, so the surface never covers them.
  surface_->widget()->lower();
}

RemoteScreenView::~RemoteScreenView() = default;

const char* RemoteScreenView::surfaceKind() const { return surface_->kind(); }
int64_t RemoteScreenView::painted() const { return surface_->painted(); }

void RemoteScreenView::present(const Picture& picture) {
  surface_->present(picture);
}

void RemoteScreenView::setPictureSize(double width, double height) {
  pictureWidth_ = width;
  pictureHeight_ = height;
  layoutPicture();
}

// The capture computes the picture's rectangle inside the widget; the surface draws into the same
// rectangle, so clicks map to what is shown. The rectangle is logged only once a picture size is
// known and only when it changes.
void RemoteScreenView::layoutPicture() {
  capture_.setGeometry(width(), height(), pictureWidth_, pictureHeight_);
  const auto& r = capture_.rect();
  const QRect rect(int(r.x), int(r.y), int(r.width), int(r.height));
  if (pictureWidth_ > 0 && rect != shownRect_)
    std::cout << "rect: " << rect.x() << " " << rect.y() << " " << rect.width() << " " << rect.height() << std::endl;
  shownRect_ = rect;
  surface_->setPictureRect(rect);
}

void RemoteScreenView::releaseAll() { capture_.releaseAll(); }

void RemoteScreenView::setKeyboardGrab(bool on) {
  // Repeated calls with the same value do nothing, so grabKeyboard and releaseKeyboard stay
  // paired.
  if (on == grabbing_) return;
  grabbing_ = on;
  if (on) grabKeyboard();
  else releaseKeyboard();
}

void RemoteScreenView::resizeEvent(QResizeEvent*) {
  surface_->widget()->setGeometry(rect());
  layoutPicture();
}

void RemoteScreenView::mouseMoveEvent(QMouseEvent* event) {
  capture_.pointerMoved(event->position().x(), event->position().y());
}

void RemoteScreenView::mousePressEvent(QMouseEvent* event) {
  // A click takes keyboard focus so that keys then reach the host. Buttons other than left and
  // right give focus but send nothing.
  setFocus(Qt::MouseFocusReason);
  if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) return;
  capture_.button(event->button() == Qt::RightButton, true, event->position().x(), event->position().y());
}

void RemoteScreenView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) return;
  capture_.button(event->button() == Qt::RightButton, false, event->position().x(), event->position().y());
}

void RemoteScreenView::wheelEvent(QWheelEvent* event) {
  // Pixel deltas are used when the device reports them; otherwise the angle deltas are sent as
  // wheel steps.
  if (!event->pixelDelta().isNull()) capture_.pixelScroll(event->pixelDelta().x(), event->pixelDelta().y());
  else capture_.wheel(event->angleDelta().x(), event->angleDelta().y());
  event->accept();
}

// For Shift, Control, Alt or Meta, the key's own flag is set to match this event, and only the new
// modifier state is sent. For example, pressing Shift arrives without Shift in modifiers();
// setFlag adds it. Other keys send the modifier state first, then the base keysym. A key with no
// lookup or no keysym is dropped. A press that matches the close combination calls onCloseKey_ and
// is not sent.
void RemoteScreenView::key(QKeyEvent* event, bool down) {
  Qt::KeyboardModifiers mods = event->modifiers();
  if (auto own = modifierOfKey(event->key())) {
    mods.setFlag(*own, down);
    capture_.modifiers(localModifiers(mods));
    return;
  }
  capture_.modifiers(localModifiers(mods));
  std::optional<uint32_t> base;
  if (keys_) base = keys_->baseKeysym(event->nativeScanCode(), (event->nativeModifiers() >> 13) & 3);
  if (!base) return;
  if (down && closesWindow(*base, modifierByte(localModifiers(mods)))) {
    if (onCloseKey_) onCloseKey_();
    return;
  }
  capture_.key(*base, down);
}

void RemoteScreenView::keyPressEvent(QKeyEvent* event) { key(event, true); }
void RemoteScreenView::keyReleaseEvent(QKeyEvent* event) {
  // A held key repeats as presses only; its one release comes at the end.
  if (event->isAutoRepeat()) return;
  key(event, false);
}

void RemoteScreenView::focusOutEvent(QFocusEvent*) {
  // Nothing may stay held on the host once local focus is gone.
  capture_.releaseAll();
  setKeyboardGrab(false);
}

bool RemoteScreenView::event(QEvent* event) {
  // Every key goes to the host: no local shortcut gets to act on it.
  if (event->type() == QEvent::ShortcutOverride) {
    // Accepting the override makes Qt deliver the key as an ordinary key press to this widget.
    event->accept();
    return true;
  }
  // The key lookup is refreshed each time focus comes in, before normal focus handling.
  if (event->type() == QEvent::FocusIn && keys_) keys_->refresh();
  return QWidget::event(event);
}

}  // namespace lumora::ui
