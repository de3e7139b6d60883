#pragma once
#include <string>

class QRect;
class QWidget;

namespace lumora::ui {

// For scripts and UI tests that click what a person clicks: one line
// "where: NAME X Y" giving a point's place on the screen.
// The centre of `widget`.
void printWhere(const std::string& name, const QWidget& widget);
// The centre of `rect`, in `within`'s coordinates.
void printWhere(const std::string& name, const QWidget& within, const QRect& rect);

}  // namespace lumora::ui
