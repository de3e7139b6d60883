/*
 * Prints the global screen position of a widget's centre, or of a rectangle's centre within it, as
 * "where: name x y" on standard output.
 */
#include "ui/ClickPoints.h"

#include <QRect>
#include <QWidget>
#include <iostream>

namespace lumora::ui {

// For a whole widget, its own rect is used, so the printed point is the widget's centre.
void printWhere(const std::string& name, const QWidget& widget) { printWhere(name, widget, widget.rect()); }

void printWhere(const std::string& name, const QWidget& within, const QRect& rect) {
  // Maps the local centre into global screen coordinates. std::endl flushes the line at once.
  const QPoint at = within.mapToGlobal(rect.center());
  std::cout << "where: " << name << " " << at.x() << " " << at.y() << std::endl;
}

}  // namespace lumora::ui
