#pragma once
// The start page's range chooser: fills the main form's range button `category_range`
// with one menu entry per range entry of the store ("全部文件夹", then the gallery
// folders), stores a picked entry as `selected_search_folder` and shows whatever the
// store holds. It is no widget and no Qt object: the search behaviours make a new one
// after each gallery change and destroy the one it replaces, which then leaves the
// store and lets go of the button's click.

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "settings/setting_subject.h"
#include "ui/widgets/search_choice.h"

class QMenu;
class QToolButton;

namespace pixorant {

class RangeChooserWindow;

class CategoryButtonMain : public SettingObserver {
 public:
  // Registers under selected_search_folder and folder_list, then builds the menu.
  // `widget` must outlive the chooser.
  explicit CategoryButtonMain(RangeChooserWindow& widget);
  // Drops the click connection; the menu and its entries go later. The observer base
  // leaves the store under both keys.
  ~CategoryButtonMain() override;
  CategoryButtonMain(const CategoryButtonMain&) = delete;
  CategoryButtonMain& operator=(const CategoryButtonMain&) = delete;

  // Rebuilds the menu from the store, puts it on the button and shows or clears the
  // stored range.
  void setup_menu();
  // The click on the button's main part: the menu at the button's lower-left corner.
  // It pops up and returns at once (no nested event loop).
  void show_menu();
  // The pick of menu entry `index`.
  void select_category_range(int index);
  // The store's call back: a list rebuilds the menu, any other value is the range.
  void update_param(const QVariant& value) override;

  QMenu* menu() const { return menu_; }
  const QStringList& folder_list() const { return entries_.folder_list(); }

 private:
  void _set_button_text(const QString& selected_search_folder);
  QToolButton* button() const;

  RangeChooserWindow& widget_;
  QPointer<QMenu> menu_;
  SettingSubject& setting_subject_;
  RangeMenu entries_;
  QMetaObject::Connection clicked_;
};

}  // namespace pixorant
