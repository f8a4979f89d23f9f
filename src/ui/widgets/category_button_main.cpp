/*
 * Keeps a button's menu and label in step with the settings store. A pick writes only to the store
 * and leaves the label alone; the label and the menu are refreshed in update_param, so a change
 * made elsewhere under the two observed keys takes the same path.
 */
#include "ui/widgets/category_button_main.h"

#include <QMenu>
#include <QToolButton>

#include "ui/widgets/range_chooser_window.h"

namespace pixorant {

// Members initialise in the order they are declared, so menu_ already exists when entries_
// receives it.
CategoryButtonMain::CategoryButtonMain(RangeChooserWindow& widget)
    : widget_(widget),
      menu_(new QMenu(widget.range_menu_parent())),
      setting_subject_(SettingSubjectFactory::create_setting_subject()),
      entries_(menu_, widget.range_menu_parent(), [this](int index) { select_category_range(index); }) {
  menu_->setStyleSheet(QStringLiteral("QMenu { background-color: rgb(40, 44, 52); color: #ffffff }"));
  setting_subject_.register_observer(kSelectedFolderKey, this);
  setting_subject_.register_observer(kFolderListKey, this);
  setup_menu();
}

CategoryButtonMain::~CategoryButtonMain() {
  // The connection belongs to the button, which can outlive this object; left in place, a later
  // click would call show_menu on a destroyed chooser.
  QObject::disconnect(clicked_);
  // By now the button carries the new chooser's menu; this one is never shown again.
  if (menu_) menu_->deleteLater();
}

QToolButton* CategoryButtonMain::button() const { return widget_.category_range_button(); }

void CategoryButtonMain::setup_menu() {
  entries_.rebuild(
      setting_subject_, [this](const QString& range) { _set_button_text(range); },
      QStringLiteral("init_combobox_search class_text"));
  QToolButton* b = button();
  if (!b) return;
  b->setMenu(menu_);
  // This method runs again on every folder list change; without the test, connections would pile
  // up and one click would run show_menu several times.
  if (!clicked_) clicked_ = QObject::connect(b, &QToolButton::clicked, b, [this] { guarded("show_menu", [this] { show_menu(); }); });
}

void CategoryButtonMain::show_menu() {
  QToolButton* b = button();
  if (!b || !menu_) return;
  menu_->popup(b->mapToGlobal(QPoint(0, b->height())));
}

void CategoryButtonMain::select_category_range(int index) {
  debug_line(QStringLiteral("Triggered with index: ") + QString::number(index));
  // With three entries, only 0 to 2 pass; anything else leaves the store as it was.
  if (index < 0 || index >= entries_.folder_list().size()) return;
  const QString entry = entries_.entry(index);
  setting_subject_.set_value(kSelectedFolderKey, entry);
  debug_line(QStringLiteral("Selected: ") + entry);
}

void CategoryButtonMain::_set_button_text(const QString& selected_search_folder) {
  debug_line(QStringLiteral("set_button_text"), selected_search_folder);
  if (QToolButton* b = button()) b->setText(range_button_text(QStringLiteral("搜索范围:"), selected_search_folder));
}

void CategoryButtonMain::update_param(const QVariant& value) {
  debug_line(QStringLiteral("CategoryButton update_param"), value);
  if (choice_kind(value) == ChoiceKind::folder_list) setup_menu();
  else _set_button_text(value.toString());
}

}  // namespace pixorant
