#pragma once
#include <QIcon>
#include <QPixmap>

#include "net/RelayLink.h"

namespace lumora::ui {

// The status icon, drawn in code: a rounded gradient square with a white
// pointer and a dot in the relay link's colour at the top-right corner.
QPixmap drawStatusIcon(int size, RelayLink::Status::Kind kind);
QIcon statusIcon(RelayLink::Status::Kind kind);
// The dot's colour for a relay state.
QColor statusDotColour(RelayLink::Status::Kind kind);

}  // namespace lumora::ui
