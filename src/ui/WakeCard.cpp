/*
 * Builds the expandable wake-up card from the power manager held in PanelDeps. The constructor
 * creates every widget once. Only when a power manager exists does it connect each control to a
 * setter, mostly followed by applyChanged(), which reprograms the schedule and calls refresh().
 * refresh() rewrites every text and selection from the manager's current values, so apart from
 * authorizing_ the widgets keep no state of their own. Without a power manager the controls stay
 * hidden and only the summary line and the LAN text show.
 */
#include "ui/WakeCard.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "app/WakeSummary.h"
#include "power/PowerManager.h"
#include "power/WakeSlots.h"
#include "prefs/L10n.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

namespace {

// The offered choices; a stored value outside them is offered too.
const std::vector<int> kIntervalChoices = {5, 10, 15, 20, 30, 60};
// Values are seconds, shown through the common.seconds text.
const std::vector<int> kWindowChoices = {30, 60, 120, 180, 300, 600};
// Where a day's window starts when "all day" is switched off.
constexpr int kRangeStart = 8;
// The matching end hour, so unticking all day stores an 8:00 to 22:00 window.
constexpr int kRangeEnd = 22;

// Also the ids of the two battery buttons in battery_, so the id from idClicked maps straight back
// to a choice.
enum Battery { onAC = 0, onBattery = 1 };

QComboBox* makeChoice(QWidget* parent, const char* name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  return box;
}

// Fills `box` with `choices` (plus `current` when missing), texts from `key`
// with the value in its %d, and selects `current`.
void fillChoices(QComboBox* box, const L10n& l10n, std::string_view key, std::vector<int> choices, int current) {
  // A stored interval of 7 is not offered, so the list becomes 5, 7, 10, 15, 20, 30, 60 and 7 is
  // selected. choices is taken by value, so the shared lists stay unchanged.
  if (std::find(choices.begin(), choices.end(), current) == choices.end()) {
    choices.push_back(current);
    std::sort(choices.begin(), choices.end());
  }
  // refresh() refills on every call, so the box is cleared first or the items would pile up.
  box->clear();
  for (int value : choices) box->addItem(uiText(l10n, key, {std::to_string(value)}), value);
  box->setCurrentIndex(box->findData(current));
}

void fillHours(QComboBox* box, int first, int last, int current) {
  box->clear();
  for (int hour = first; hour <= last; ++hour) box->addItem(QString("%1:00").arg(hour), hour);
  // A value outside first..last is clamped only for the selection. For example, an end of 0 in the
  // 1–24 list selects 1:00, while the stored hour itself is left as it is.
  box->setCurrentIndex(box->findData(std::clamp(current, first, last)));
}

// A setting's bold title over its wrapped hint.
QLabel* addTitle(QWidget* parent, QVBoxLayout* into, QLabel** hint = nullptr) {
  // Only the title is returned; all texts are set later, in refresh().
  auto* title = makeLabel(parent);
  title->setStyleSheet("font-weight: 600;");
  into->addWidget(title);
  if (hint) {
    *hint = makeLabel(parent, "hint");
    into->addWidget(*hint);
  }
  return title;
}

}  // namespace

WakeCard::WakeCard(PanelDeps& deps, QWidget* parent)
    : ExpandableCard(deps.defaults, "lumra.expanded.wake", parent), deps_(deps) {
  setObjectName("wakeCard");
  summary_ = makeLabel(this);
  summary_->setObjectName("wakeSummary");
  message_ = makeLabel(this, "error");
  message_->setObjectName("wakeMessage");
  body()->addWidget(summary_);
  body()->addWidget(message_);

  // Everything that needs a power manager goes under controls_, so refresh() can hide it all with
  // one call.
  controls_ = new QWidget(this);
  auto* column = new QVBoxLayout(controls_);
  column->setContentsMargins(0, 0, 0, 0);
  switch_ = makeButton(controls_);
  switch_->setObjectName("wakeSwitch");
  column->addWidget(switch_, 0, Qt::AlignLeft);

  intervalTitle_ = addTitle(controls_, column, &intervalHint_);
  interval_ = makeChoice(controls_, "wakeInterval");
  column->addWidget(interval_, 0, Qt::AlignLeft);

  hoursTitle_ = addTitle(controls_, column);
  allDay_ = new QCheckBox(controls_);
  allDay_->setObjectName("wakeAllDay");
  column->addWidget(allDay_, 0, Qt::AlignLeft);
  range_ = new QWidget(controls_);
  auto* rangeRow = new QHBoxLayout(range_);
  rangeRow->setContentsMargins(0, 0, 0, 0);
  startHour_ = makeChoice(range_, "wakeStartHour");
  endHour_ = makeChoice(range_, "wakeEndHour");
  rangeRow->addWidget(startHour_);
  rangeRow->addWidget(new QLabel("–", range_));
  rangeRow->addWidget(endHour_);
  rangeRow->addStretch();
  column->addWidget(range_);
  rangeText_ = makeLabel(controls_, "hint");
  rangeText_->setObjectName("wakeRange");
  column->addWidget(rangeText_);

  windowTitle_ = addTitle(controls_, column, &windowHint_);
  window_ = makeChoice(controls_, "wakeWindow");
  column->addWidget(window_, 0, Qt::AlignLeft);

  batteryTitle_ = addTitle(controls_, column);
  battery_ = new QButtonGroup(this);
  // No parent is given because column->addLayout below takes it over.
  auto* batteryRow = new QHBoxLayout;
  for (int id : {onAC, onBattery}) {
    auto* choice = makeButton(controls_);
    choice->setObjectName(id == onAC ? "wakeOnAC" : "wakeOnBattery");
    choice->setCheckable(true);
    battery_->addButton(choice, id);
    batteryRow->addWidget(choice);
  }
  batteryRow->addStretch();
  column->addLayout(batteryRow);

  // Kept as its own widget so refresh() can show it only while the power manager needs
  // authorisation.
  authRow_ = new QWidget(controls_);
  auto* authColumn = new QVBoxLayout(authRow_);
  authColumn->setContentsMargins(0, 0, 0, 0);
  authTitle_ = addTitle(authRow_, authColumn, &authHint_);
  authorize_ = makeButton(authRow_, "primary");
  authorize_->setObjectName("wakeAuthorize");
  authColumn->addWidget(authorize_, 0, Qt::AlignLeft);
  column->addWidget(authRow_);
  body()->addWidget(controls_);

  // Outside controls_, so this text shows even without a power manager.
  lanTitle_ = makeLabel(this);
  lanTitle_->setStyleSheet("font-weight: 600;");
  info_ = makeLabel(this, "hint");
  body()->addWidget(lanTitle_);
  body()->addWidget(info_);

  // Nothing is connected without a power manager, since every handler below dereferences
  // deps_.power.
  if (deps_.power) {
    connect(switch_, &QPushButton::clicked, this, [this] {
      // Toggles from the manager's current value, not from the button's text.
      deps_.power->setEnabled(!deps_.power->enabled());
      applyChanged();
    });
    // activated fires only on a user's choice, not when refresh() refills the box and sets its
    // index, so refilling does not loop back into a setter.
    connect(interval_, &QComboBox::activated, this, [this](int index) {
      deps_.power->setIntervalMinutes(interval_->itemData(index).toInt());
      applyChanged();
    });
    // Like activated, clicked fires only for the user, so the setChecked() call in refreshHours()
    // does not come back here. Ticking stores 0–24; unticking stores kRangeStart–kRangeEnd.
    connect(allDay_, &QCheckBox::clicked, this, [this](bool allDay) {
      if (allDay)
        deps_.power->setWindowHours(0, 24);
      else
        deps_.power->setWindowHours(kRangeStart, kRangeEnd);
      applyChanged();
    });
    for (auto* hour : {startHour_, endHour_})
      connect(hour, &QComboBox::activated, this, [this] {
        // Both boxes are read, whichever one changed: picking start 9 while end shows 17 stores
        // 9–17.
        deps_.power->setWindowHours(startHour_->currentData().toInt(), endHour_->currentData().toInt());
        applyChanged();
      });
    connect(window_, &QComboBox::activated, this, [this](int index) {
      // Only kept: the next awake window uses it.
      deps_.power->setAwakeWindowSeconds(window_->itemData(index).toInt());
      refresh();
    });
    connect(battery_, &QButtonGroup::idClicked, this, [this](int id) {
      deps_.power->setEvenOnBattery(id == onBattery);
      applyChanged();
    });
    connect(authorize_, &QPushButton::clicked, this, [this] {
      // Set before the request so that refresh() disables the button until the callback clears it.
      authorizing_ = true;
      refresh();
      // The QPointer becomes null if the card is deleted before the callback runs, and the
      // callback then returns without touching it.
      deps_.power->authorize([self = QPointer<WakeCard>(this)] {
        if (!self) return;
        self->authorizing_ = false;
        self->refresh();
      });
    });
  }
  refresh();
}

void WakeCard::applyChanged() {
  deps_.power->applySchedule();
  refresh();
}

// All texts come from l10n on every call, so a language change appears at the next refresh().
void WakeCard::refresh() {
  const auto& l = deps_.l10n;
  setTitle(uiText(l, "wake.title"));
  lanTitle_->setText(uiText(l, "wake.lan.title"));
  info_->setText(uiText(l, "wake.info"));
  auto* power = deps_.power.get();
  // The pointer converts to bool, so the controls are hidden exactly when there is no power
  // manager.
  controls_->setVisible(power);
  if (!power) {
    summary_->setText(uiText(l, "wake.off.summary"));
    message_->hide();
    return;
  }

  // wakeSummary picks a text key and an optional next wake time from the manager's state. Only
  // wake.every is given a value, the interval in minutes.
  const auto summary = panel::wakeSummary({power->enabled(), power->needsAuthorization().get(), power->isOnACPower(),
                                           power->evenOnBattery(), power->holdingAwake().get(),
                                           power->nextScheduledWake()});
  QString line = summary.key == "wake.every"
                     ? uiText(l, summary.key, {std::to_string(power->intervalMinutes())})
                     : uiText(l, summary.key);
  if (summary.next) {
    // The time point is cut to whole seconds and shown in local time as HH:mm, appended to the
    // key's text.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(summary.next->time_since_epoch()).count();
    line += uiText(l, "wake.next", {QDateTime::fromSecsSinceEpoch(seconds).toString("HH:mm").toStdString()});
  }
  summary_->setText(line);
  const auto message = power->message().get();
  // Hidden, with empty text, when the manager has no message.
  message_->setVisible(message.has_value());
  message_->setText(QString::fromStdString(message.value_or("")));

  switch_->setText(uiText(l, power->enabled() ? "common.disable" : "common.enable"));
  intervalTitle_->setText(uiText(l, "wake.interval.title"));
  intervalHint_->setText(uiText(l, "wake.interval.subtitle"));
  // Refilled on every refresh, so a stored value outside the offered list, or a new language,
  // shows at once.
  fillChoices(interval_, l, "common.minutes", kIntervalChoices, power->intervalMinutes());
  hoursTitle_->setText(uiText(l, "wake.hours.title"));
  refreshHours();
  windowTitle_->setText(uiText(l, "wake.window.title"));
  windowHint_->setText(uiText(l, "wake.window.subtitle"));
  fillChoices(window_, l, "common.seconds", kWindowChoices, power->awakeWindowSeconds().get());
  batteryTitle_->setText(uiText(l, "wake.battery.title"));
  battery_->button(onAC)->setText(uiText(l, "wake.battery.onAC"));
  battery_->button(onBattery)->setText(uiText(l, "wake.battery.onBattery"));
  // A QButtonGroup is exclusive by default, so checking one button unchecks the other.
  battery_->button(power->evenOnBattery() ? onBattery : onAC)->setChecked(true);

  authRow_->setVisible(power->needsAuthorization().get());
  authTitle_->setText(uiText(l, "wake.auth.title"));
  authHint_->setText(uiText(l, "wake.auth.subtitle"));
  authorize_->setText(uiText(l, "wake.auth.button"));
  // Stays disabled while an authorisation is outstanding, so a second click cannot start another.
  authorize_->setEnabled(!authorizing_);
}

void WakeCard::refreshHours() {
  const auto& l = deps_.l10n;
  const int start = deps_.power->windowStartHour().get();
  const int end = deps_.power->windowEndHour().get();
  // When wholeDay holds, the hour boxes and the range text are hidden, though still refilled
  // below.
  const bool allDay = WakeSlots::wholeDay(start, end);
  allDay_->setText(uiText(l, "wake.hours.allDay"));
  allDay_->setChecked(allDay);
  range_->setVisible(!allDay);
  rangeText_->setVisible(!allDay);
  // Start offers 0–23 and end offers 1–24, so a window can end at 24:00.
  fillHours(startHour_, 0, 23, start);
  fillHours(endHour_, 1, 24, end);
  rangeText_->setText(uiText(l, "wake.hours.range", {std::to_string(start), std::to_string(end)}));
}

}  // namespace lumora::ui
