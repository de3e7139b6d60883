/*
 * Draws the status icon in code at any pixel size and bundles several sizes into one QIcon. All
 * drawing uses a fixed 18-point layout scaled to the requested size. statusDotColour picks the
 * corner dot's colour from the relay state, and the dot is painted last so it sits over the square
 * and the arrow.
 */
#include "ui/TrayIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace lumora::ui {

QColor statusDotColour(RelayLink::Status::Kind kind) {
  switch (kind) {
    case RelayLink::Status::Kind::online: return QColor(52, 199, 89);
    case RelayLink::Status::Kind::connecting: return QColor(255, 149, 0);
    // Any state other than online or connecting falls through to a near-black dot at 85% opacity.
    default: break;
  }
  QColor label(0, 0, 0);
  label.setAlphaF(0.85);
  return label;
}

QPixmap drawStatusIcon(int size, RelayLink::Status::Kind kind) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Everything is laid out on an 18-point grid and scaled.
  const double s = size / 18.0;
  p.scale(s, s);
  constexpr double kSize = 18;
  const QRectF square(0.5, 0.5, kSize - 1, kSize - 1);
  QLinearGradient gradient(square.topLeft(), square.bottomRight());
  gradient.setColorAt(0, QColor::fromRgbF(0.30, 0.44, 0.97));
  gradient.setColorAt(1, QColor::fromRgbF(0.45, 0.26, 0.96));
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawRoundedRect(square, 0.28 * kSize, 0.28 * kSize);

  // A pointer arrow about 0.56 of the size, centred.
  const double h = 0.56 * kSize, w = h * 0.68;
  // At 18 points the arrow is about 10.08 tall and 6.85 wide, so o is roughly (5.97, 3.96); the
  // 0.4 nudges it right.
  const QPointF o((kSize - w) / 2 + 0.4, (kSize - h) / 2);
  QPainterPath arrow;
  arrow.moveTo(o);
  arrow.lineTo(o + QPointF(0, h * 0.86));
  arrow.lineTo(o + QPointF(w * 0.30, h * 0.62));
  arrow.lineTo(o + QPointF(w * 0.52, h * 1.0));
  arrow.lineTo(o + QPointF(w * 0.70, h * 0.92));
  arrow.lineTo(o + QPointF(w * 0.48, h * 0.56));
  arrow.lineTo(o + QPointF(w * 0.90, h * 0.56));
  arrow.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(arrow);

  // The status dot with a white ring one point wider.
  const QRectF dot(kSize - 6.5, 0.5, 6, 6);
  p.setBrush(Qt::white);
  // Drawn first and one point larger on each side, so a white ring shows around the coloured dot
  // drawn next.
  p.drawEllipse(dot.adjusted(-1, -1, 1, 1));
  p.setBrush(statusDotColour(kind));
  p.drawEllipse(dot);
  return pixmap;
}

QIcon statusIcon(RelayLink::Status::Kind kind) {
  QIcon icon;
  // QIcon picks among these pixmaps by requested size, so each common size is drawn crisply
  // instead of scaled from one.
  for (int size : {18, 22, 24, 32, 36, 48, 64}) icon.addPixmap(drawStatusIcon(size, kind));
  return icon;
}

}  // namespace lumora::ui
