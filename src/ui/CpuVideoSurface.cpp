// The CPU path: the decoder's own conversion to RGB, scaled by swscale
// straight into the picture rectangle's size, so that painting is a plain copy.
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <optional>

#include "platform/ffmpeg/PictureImage.h"
#include "ui/VideoSurface.h"

namespace lumora::ui {

namespace {

class CpuVideoSurface final : public QWidget, public VideoSurface {
 public:
  explicit CpuVideoSurface(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
  }
  QWidget* widget() override { return this; }
  const char* kind() const override { return "cpu"; }
  int64_t painted() const override { return painted_; }

  void present(const Picture& picture) override {
    picture_ = picture;
    convert();
  }

  void setPictureRect(const QRect& rect) override {
    if (rect == rect_) return;
    rect_ = rect;
    // The last picture, at its new size.
    convert();
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    if (image_.isNull() || rect_.isEmpty()) {
      painter.fillRect(rect(), Qt::black);
      return;
    }
    // The bars around the picture; the picture covers the rest.
    const QRegion bars = QRegion(event->rect()) - rect_;
    for (const QRect& bar : bars) painter.fillRect(bar, Qt::black);
    painter.drawImage(rect_.topLeft(), image_);
    if (fresh_) ++painted_;
    fresh_ = false;
  }

 private:
  void convert() {
    if (!picture_ || rect_.isEmpty()) return;
    if (image_.size() != rect_.size()) image_ = QImage(rect_.size(), QImage::Format_RGB32);
    if (!converter_.convert(*picture_, RgbLayout::bgra, image_.bits(), int(image_.bytesPerLine()), rect_.width(),
                            rect_.height())) {
      image_ = QImage();
      return;
    }
    fresh_ = true;
    update(rect_);
  }

  std::optional<Picture> picture_;
  PictureConverter converter_;
  QImage image_;  // the picture at the rectangle's size
  QRect rect_;
  bool fresh_ = false;
  int64_t painted_ = 0;
};

}  // namespace

VideoSurface* makeCpuVideoSurface(QWidget* parent) { return new CpuVideoSurface(parent); }

}  // namespace lumora::ui
