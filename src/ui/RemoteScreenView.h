#pragma once
#include <QWidget>
#include <functional>
#include <memory>

#include "controller/InputCapture.h"
#include "controller/VideoDecoder.h"
#include "controller/StreamClient.h"

namespace lumora {
class XkbKeyLookup;
}

namespace lumora::ui {

class VideoSurface;

// The black area that shows the host's picture letterboxed and captures the
// pointer, wheel and keyboard as session input. Main thread.
class RemoteScreenView final : public QWidget {
 public:
  RemoteScreenView(std::shared_ptr<StreamClient> client, XkbKeyLookup* keys, QWidget* parent);
  ~RemoteScreenView() override;

  void present(const Picture& picture);
  // The host's picture size changed.
  void setPictureSize(double width, double height);
  // Lets go of every key and button still held on the host.
  void releaseAll();
  // Holds the keyboard (window manager keys included) while on.
  void setKeyboardGrab(bool on);
  void setOnCloseKey(std::function<void()> callback) { onCloseKey_ = std::move(callback); }
  const VideoRect& pictureRect() const { return capture_.rect(); }
  const char* surfaceKind() const;
  int64_t painted() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;
  bool focusNextPrevChild(bool) override { return false; }

 private:
  class ClientInput;
  void key(QKeyEvent* event, bool down);
  void layoutPicture();

  std::shared_ptr<StreamClient> client_;
  XkbKeyLookup* keys_;
  std::unique_ptr<ClientInput> input_;
  InputCapture capture_;
  VideoSurface* surface_;
  double pictureWidth_ = 0, pictureHeight_ = 0;
  bool grabbing_ = false;
  QRect shownRect_;
  std::function<void()> onCloseKey_;
};

}  // namespace lumora::ui
