#pragma once
// The result toolbar's range button: shows the store's search range ("范围:" and the
// cut name), drops down one entry per range entry of the store, stores a pick as
// `selected_search_folder` and then announces it with select_folder. A hidden button
// (the gallery page's) stays registered and keeps its menu and text current.

#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QVariant>

#include "settings/setting_subject.h"
#include "ui/widgets/search_choice.h"

class QMenu;

namespace pixorant {

class CategoryButtonSub : public QToolButton, public SettingObserver {
  Q_OBJECT

 public:
  // Registers under selected_search_folder and folder_list, then builds the menu.
  // Its observer base leaves the store under both keys when the button goes.
  explicit CategoryButtonSub(QWidget* parent = nullptr);

  // Rebuilds the menu from the store and shows or clears the stored range.
  void setup_menu();
  // The store's call back: a list rebuilds the menu, any other value is the range.
  void update_param(const QVariant& value) override;

  QMenu* range_menu() const { return menu_; }
  const QStringList& folder_list() const { return entries_.folder_list(); }

 signals:
  // The full range entry just picked (never the cut menu text); emitted after the
  // store holds it, also when it was held already.
  void select_folder(const QString& path);

 private:
  void _re_select_category_range(int index);
  void _set_button_text(const QString& selected_search_folder);

  QMenu* menu_;
  SettingSubject& setting_subject_;
  RangeMenu entries_;
};

}  // namespace pixorant
