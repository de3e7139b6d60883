#pragma once
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <initializer_list>
#include <string_view>

namespace lumora {
class L10n;
}

namespace lumora::ui {

inline constexpr int kPanelWidth = 380;

// A string-table text as Qt wants it; `values` fill its %d / %@ in order.
QString uiText(const L10n& l10n, std::string_view key, std::initializer_list<std::string_view> values = {});

// The panel's look, set once on its root.
QString panelStyleSheet();

// A rounded box grouping one subject; children go into its vertical layout.
QFrame* makeCard(QWidget* parent);
// A wrapped label in the given role ("title", "hint", "value", "section", "error").
QLabel* makeLabel(QWidget* parent, const char* role = nullptr);
// A flat button; `role` "primary" or "danger" colours it.
QPushButton* makeButton(QWidget* parent, const char* role = nullptr);

}  // namespace lumora::ui
