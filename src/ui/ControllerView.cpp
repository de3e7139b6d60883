/*
 * Shows the device book as a list of rows, with an add sheet and a re-enter-code sheet on a second
 * page of the same stack. Page 0 holds the list and page 1 holds the sheet. The bridge's changed
 * signal re-runs refresh and rebuildRows, so both the texts and the rows are rebuilt from the book
 * and the screens state. showSheet sets editingCodeFor_, which switches the sheet between add mode
 * and code-only mode. That mode then decides how refresh lays out the sheet and how save validates
 * it.
 */
#include "ui/ControllerView.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/PanelModel.h"
#include "controller/RemoteScreensState.h"
#include "devices/DeviceBook.h"
#include "identity/DeviceIdentity.h"
#include "prefs/L10n.h"
#include "ui/PanelBridge.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

// Widgets are built once here; refresh sets all their texts and visibility afterwards, so a
// language change only needs another refresh.
ControllerView::ControllerView(PanelDeps& deps, PanelBridge& bridge, QWidget* parent) : QWidget(parent), deps_(deps) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  pages_ = new QStackedWidget(this);
  outer->addWidget(pages_);

  auto* list = new QWidget(pages_);
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(0, 0, 0, 0);
  hint_ = makeLabel(list, "hint");
  empty_ = makeLabel(list);
  empty_->setObjectName("emptyText");
  wakeNote_ = makeLabel(list, "hint");
  wakeNote_->setObjectName("wakeNote");
  wakeNote_->hide();
  rows_ = new QVBoxLayout;
  rows_->setSpacing(6);
  add_ = makeButton(list, "primary");
  add_->setObjectName("addDevice");
  layout->addWidget(hint_);
  layout->addWidget(empty_);
  layout->addLayout(rows_);
  layout->addWidget(wakeNote_);
  layout->addWidget(add_, 0, Qt::AlignLeft);
  layout->addStretch();
  // The list is added first, so index 0 is the list and index 1 is the sheet; showSheet and
  // closeSheet rely on these indexes.
  pages_->addWidget(list);

  auto* sheet = makeCard(pages_);
  auto* form = static_cast<QVBoxLayout*>(sheet->layout());
  sheetTitle_ = makeLabel(sheet, "title");
  form->addWidget(sheetTitle_);
  auto field = [&](QLabel*& label, QLineEdit*& edit, const char* name) {
    label = makeLabel(sheet, "hint");
    edit = new QLineEdit(sheet);
    edit->setObjectName(name);
    form->addWidget(label);
    form->addWidget(edit);
  };
  field(nameLabel_, name_, "fieldName");
  field(idLabel_, id_, "fieldID");
  field(codeLabel_, code_, "fieldCode");
  source_ = makeLabel(sheet, "hint");
  error_ = makeLabel(sheet, "error");
  error_->setObjectName("sheetError");
  form->addWidget(source_);
  form->addWidget(error_);
  auto* buttons = new QHBoxLayout;
  cancel_ = makeButton(sheet);
  cancel_->setObjectName("sheetCancel");
  save_ = makeButton(sheet, "primary");
  save_->setObjectName("sheetSave");
  save_->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  form->addLayout(buttons);
  form->addStretch();
  pages_->addWidget(sheet);

  connect(add_, &QPushButton::clicked, this, [this] { showSheet(); });
  connect(cancel_, &QPushButton::clicked, this, &ControllerView::closeSheet);
  connect(save_, &QPushButton::clicked, this, &ControllerView::save);
  // Return in the code field saves, because the code is the last field in both sheet modes.
  connect(code_, &QLineEdit::returnPressed, this, &ControllerView::save);
  connect(&bridge, &PanelBridge::changed, this, [this] {
    refresh();
    rebuildRows();
  });
  refresh();
  rebuildRows();
}

QString ControllerView::error() const { return error_->text(); }

// Clears the fields and any earlier error before refresh, so a reopened sheet shows nothing left
// from the last attempt.
void ControllerView::showSheet(std::optional<std::string> deviceID) {
  editingCodeFor_ = std::move(deviceID);
  errorKey_.clear();
  for (auto* edit : {name_, id_, code_}) edit->clear();
  refresh();
  pages_->setCurrentIndex(1);
  (editingCodeFor_ ? code_ : name_)->setFocus();
}

void ControllerView::closeSheet() {
  editingCodeFor_.reset();
  pages_->setCurrentIndex(0);
}

// In re-enter mode only the code is checked, and any refusal from reenterCode is shown as the
// code-length message. In add mode validateForm checks the ID and code before the book is touched;
// the sheet stays open with its error on failure.
void ControllerView::save() {
  auto& book = deps_.book;
  if (editingCodeFor_) {
    if (!book.reenterCode(*editingCodeFor_, code_->text().toStdString())) {
      errorKey_ = DeviceBook::messageKey(DeviceBook::FormError::codeLength);
      refresh();
      return;
    }
    closeSheet();
    return;
  }
  if (auto failure = DeviceBook::validateForm(id_->text().toStdString(), code_->text().toStdString())) {
    errorKey_ = DeviceBook::messageKey(*failure);
    refresh();
    return;
  }
  // Only the name is trimmed; the ID and code go to the book as typed.
  book.add(name_->text().trimmed().toStdString(), id_->text().toStdString(), code_->text().toStdString());
  closeSheet();
}

// Reads every text from the localisation on each call, and derives the sheet's layout from
// editingCodeFor_.
void ControllerView::refresh() {
  const auto& l = deps_.l10n;
  hint_->setText(uiText(l, "remote.hint"));
  empty_->setText(uiText(l, "remote.empty"));
  empty_->setVisible(deps_.book.devices().empty());
  add_->setText(uiText(l, "remote.add"));

  const bool reenter = editingCodeFor_.has_value();
  const auto device = reenter ? deps_.book.find(*editingCodeFor_) : std::nullopt;
  // In re-enter mode the device's name is appended after a dash when the book still finds the
  // device, for example "…re-enter title — Office"; otherwise the title stands alone.
  sheetTitle_->setText(reenter ? uiText(l, "remote.reenter") + (device ? " — " + QString::fromStdString(device->name) : "")
                               : uiText(l, "remote.add"));
  // Name and ID fields are hidden while re-entering a code, because only the code changes then.
  for (QWidget* w : {static_cast<QWidget*>(nameLabel_), static_cast<QWidget*>(name_), static_cast<QWidget*>(idLabel_),
                     static_cast<QWidget*>(id_)})
    w->setVisible(!reenter);
  nameLabel_->setText(uiText(l, "remote.field.name"));
  idLabel_->setText(uiText(l, "remote.field.id"));
  codeLabel_->setText(uiText(l, "remote.field.code"));
  source_->setText(uiText(l, reenter ? "remote.reenter.hint" : "remote.codeSource"));
  error_->setText(errorKey_.empty() ? QString() : uiText(l, errorKey_));
  error_->setVisible(!errorKey_.empty());
  cancel_->setText(uiText(l, "remote.cancel"));
  save_->setText(uiText(l, "remote.save"));
}

// takeAt(0) returns null once the layout is empty, which ends the loop; each row widget is deleted
// with its layout item.
void ControllerView::rebuildRows() {
  while (auto* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Without a screens state the set is empty, so every row offers to open its screen.
  const auto open = deps_.screens ? deps_.screens->openIDs.get() : std::set<std::string>{};
  for (const auto& device : deps_.book.devices()) rows_->addWidget(makeRow(device, open.count(device.deviceID) > 0));
}

QWidget* ControllerView::makeRow(const RemoteDevice& device, bool open) {
  const auto& l = deps_.l10n;
  auto* row = makeCard(this);
  // The "device-" prefix is seven characters; DesktopApp strips it with mid(7) to print each row's
  // device ID.
  row->setObjectName(QString::fromStdString("device-" + device.deviceID));
  auto* line = new QHBoxLayout;
  auto* texts = new QVBoxLayout;
  auto* name = makeLabel(row, "title");
  name->setText(QString::fromStdString(device.name));
  auto* id = makeLabel(row, "hint");
  QString detail = QString::fromStdString(DeviceIdentity::grouped(device.deviceID, 3, 9));
  if (device.mac) detail += "  ·  " + uiText(l, "remote.wakeReady");
  id->setText(detail);
  texts->addWidget(name);
  texts->addWidget(id);
  line->addLayout(texts, 1);

  // An open screen gets a plain disconnect button; a closed one gets the primary open button.
  auto* openButton = makeButton(row, open ? nullptr : "primary");
  openButton->setObjectName("open");
  openButton->setText(uiText(l, open ? "remote.disconnect" : "remote.openScreen"));
  line->addWidget(openButton);
  auto* more = new QToolButton(row);
  more->setObjectName("more");
  more->setText("⋯");
  more->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more);
  // The menu lambdas copy the IDs they need, so they hold no reference into the device list being
  // rebuilt.
  menu->addAction(uiText(l, "remote.reenter"), this, [this, id = device.deviceID] { showSheet(id); })
      ->setObjectName("reenter");
  menu->addAction(uiText(l, "remote.delete"), this, [this, entry = device.id] { deps_.book.remove(entry); })
      ->setObjectName("delete");
  if (device.mac) {
    menu->addAction(QString::fromUtf8("Đánh thức máy này"), this, [this, device] {
          // The note is shown only when the book reports the wake was sent.
          if (deps_.book.wake(device.deviceID)) {
            wakeNote_->setText(QString::fromStdString(panel::wakeNote(device.name)));
            wakeNote_->show();
          }
        })->setObjectName("wake");
  }
  more->setMenu(menu);
  line->addWidget(more);
  static_cast<QVBoxLayout*>(row->layout())->addLayout(line);

  // `open` is the state when the row was built; rows are rebuilt on each bridge change, so the
  // button's action follows the current state.
  connect(openButton, &QPushButton::clicked, this, [this, device, open] {
    if (open) {
      if (deps_.closeScreen) deps_.closeScreen(device.deviceID);
    } else if (deps_.screens) {
      deps_.screens->open(device);
    }
  });
  return row;
}

}  // namespace lumora::ui
