#pragma once
#include <QRect>
#include <QWidget>

#include "controller/ColourMatrix.h"
#include "controller/VideoDecoder.h"

namespace lumora::ui {

// Paints decoded pictures into a rectangle of a black widget. Painting
// happens when a picture arrives or the widget is exposed, never on a timer.
class VideoSurface {
 public:
  virtual ~VideoSurface() = default;
  virtual QWidget* widget() = 0;
  // In the picture's own matrix and range.
  virtual void present(const Picture& picture) = 0;
  // Where the picture goes, in the widget's coordinates.
  virtual void setPictureRect(const QRect& rect) = 0;
  virtual const char* kind() const = 0;
  // Pictures painted so far.
  virtual int64_t painted() const = 0;
};

// The GPU surface (a small YUV shader) when OpenGL runs on a graphics card,
// else the CPU conversion (also on Mesa's software rasterisers, where it is
// cheaper); LUMORA_VIDEO=cpu or =gpu picks one. Owned by `parent`.
VideoSurface* makeVideoSurface(QWidget* parent);

}  // namespace lumora::ui
