/*
 * Lets the user pick the search range from a drop-down and keeps the button in step with the
 * store. A pick runs through _re_select_category_range into the store and then out as
 * select_folder. Announcements from the store come back through update_param, which rebuilds the
 * menu or changes the text only. The entries_ helper takes menu_ and setting_subject_ when it is
 * built, so both must stay declared before it.
 */
#include "ui/widgets/category_button_sub.h"

#include <QMenu>

#include "ui/widgets/drop_down_look.h"

namespace pixorant {

CategoryButtonSub::CategoryButtonSub(QWidget* parent)
    : QToolButton(parent),
      menu_(make_drop_down(*this, QStringLiteral("请选择搜索范围"))),
      setting_subject_(SettingSubjectFactory::create_setting_subject()),
      entries_(menu_, this, [this](int index) { _re_select_category_range(index); }) {
  setMaximumWidth(150);
  setting_subject_.register_observer(kSelectedFolderKey, this);
  setting_subject_.register_observer(kFolderListKey, this);
  setup_menu();
  style_drop_down(*this, *menu_);
}

void CategoryButtonSub::setup_menu() {
  entries_.rebuild(
      setting_subject_, [this](const QString& range) { _set_button_text(range); },
      QStringLiteral("CategoryButtonSub selected_search_folder"));
}

void CategoryButtonSub::_re_select_category_range(int index) {
  debug_line(QStringLiteral("_re_select_category_range"), index);
  // With three entries the indexes 0 to 2 pass; anything else leaves the store unwritten and
  // select_folder unsent.
  if (index < 0 || index >= entries_.folder_list().size()) return;
  const QString path = entries_.entry(index);
  setting_subject_.set_value(kSelectedFolderKey, path);
  emit select_folder(path);
  debug_line(QStringLiteral("Selected: ") + path);
}

void CategoryButtonSub::_set_button_text(const QString& selected_search_folder) {
  debug_line(QStringLiteral("set_button_text"), selected_search_folder);
  setText(range_button_text(QStringLiteral("范围:"), selected_search_folder));
}

void CategoryButtonSub::update_param(const QVariant& value) {
  debug_line(QStringLiteral("CategoryButtonSub update_param"), value);
  if (choice_kind(value) == ChoiceKind::folder_list) setup_menu();
  else _set_button_text(value.toString());
}

}  // namespace pixorant
