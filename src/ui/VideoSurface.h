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

// The GPU surface (a small YUV shader) when an OpenGL context works, else the
// CPU conversion; LUMORA_VIDEO=cpu picks the CPU one. Owned by `parent`.
VideoSurface* makeVideoSurface(QWidget* parent);

}  // namespace lumora::ui
