// The CPU path, for displays without a working OpenGL: the decoder's own
// conversion to RGB, scaled smoothly into the picture rectangle.
#include <QImage>
#include <QPainter>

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
    rgb_ = pictureToRgb(picture);
    if (rgb_.empty()) return;
    image_ = QImage(rgb_.data(), picture.width, picture.height, picture.width * 3, QImage::Format_RGB888);
    fresh_ = true;
    update(rect_);
  }

  void setPictureRect(const QRect& rect) override {
    if (rect == rect_) return;
    rect_ = rect;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (image_.isNull() || rect_.isEmpty()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect_, image_);
    if (fresh_) ++painted_;
    fresh_ = false;
  }

 private:
  std::vector<uint8_t> rgb_;
  QImage image_;
  QRect rect_;
  bool fresh_ = false;
  int64_t painted_ = 0;
};

}  // namespace

VideoSurface* makeCpuVideoSurface(QWidget* parent) { return new CpuVideoSurface(parent); }

}  // namespace lumora::ui
