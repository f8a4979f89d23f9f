#pragma once
// The builder of the detail panels: a vertical layout laid on a host frame and filled
// on request with labels, purple buttons, rows of widgets side by side and vertical
// spacers; emptied for the next fill. It drives the frame and is no widget itself.
// GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/text_forms.h"

class QFrame;
class QLayout;
class QVBoxLayout;
class QWidget;

namespace pixorant {

struct RowItem;
using PanelRow = std::vector<RowItem>;

// What add_widget shows: a text (label, button) or the items of a row ("hframe").
struct Content {
  Content() = default;
  Content(const char* text);  // NOLINT(google-explicit-constructor): written as a text
  Content(QString text);      // NOLINT(google-explicit-constructor)
  Content(PanelRow row);           // NOLINT(google-explicit-constructor)
  QString text;
  PanelRow row;
};

// One item of a row: the arguments of add_widget but the target layout. A bare widget
// type (written as a text) has no content, callback, tool tip or name.
struct RowItem {
  RowItem(const char* widget_type);     // NOLINT(google-explicit-constructor)
  RowItem(QString widget_type);         // NOLINT(google-explicit-constructor)
  RowItem(QString widget_type, Content content, std::function<void()> callback = {}, QString tooltip = {},
          QString name = {});
  QString widget_type;
  Content content;
  std::function<void()> callback;
  QString tooltip;
  QString name;
};

// A row item from two to five values in add_widget's order (type, content, callback,
// tool tip, name); values after the fifth are ignored. `nullptr` stands for a value
// left out.
template <class... V>
RowItem row_tuple(V&&... values) {
  static_assert(sizeof...(V) >= 2, "a row tuple holds at least a type and a content");
  auto t = std::forward_as_tuple(std::forward<V>(values)...);
  RowItem item(QString(std::get<0>(t)), Content(std::get<1>(t)));
  auto take = [](auto&& v, auto& into) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::nullptr_t>) into = v;
  };
  if constexpr (sizeof...(V) > 2) take(std::get<2>(t), item.callback);
  if constexpr (sizeof...(V) > 3) take(std::get<3>(t), item.tooltip);
  if constexpr (sizeof...(V) > 4) take(std::get<4>(t), item.name);
  return item;
}

class CustomFrame : public QObject {
  Q_OBJECT

 public:
  // Lays the panel's layout on `frame`, of which the panel becomes a child object (it
  // goes with the frame). Without a frame it makes one of its own, without a parent,
  // and deletes it at its end unless the caller has placed it meanwhile.
  explicit CustomFrame(QFrame* frame = nullptr);
  ~CustomFrame() override;

  // Adds a "label", a "button" (purple; `callback` on each click, `tooltip` when not
  // empty), an "hframe" row of `content.row` (a stretch between neighbours) or a
  // "vspace" (20 x 40, expanding vertically) to `layout`, by default the panel's own.
  // Any other type adds nothing. A label or button given a non-empty name is recorded
  // under it, replacing the earlier record.
  void add_widget(const QString& widget_type, const Content& content = {}, QLayout* layout = nullptr,
                  const std::function<void()>& callback = {}, const QString& tooltip = {}, const QString& name = {});
  // The label recorded under `name` shows `new_text`; with no such label (none, a
  // button, or one deleted meanwhile) prints "No QLabel found with name: <name>".
  void update_label(const QString& name, const QString& new_text);
  // Takes everything out of the panel's layout; the widgets go at the next turn of
  // the event loop. The name record stays.
  void clear_widgets();
  QFrame* get_frame() const;

  QPointer<QFrame> frame;
  QVBoxLayout* layout = nullptr;
  std::map<QString, QPointer<QWidget>> widgets;

  // Counts the fills asked for; a fill made in the background applies only while it
  // is still the latest.
  int fill_ticket = 0;

 private:
  bool owns_frame_ = false;
};

// The six values the folder panel shows of one gallery, as text: the subject
// recognition ("是", "否", the subject's name or ""), then image_total, pending_image,
// inventory_image, indexed_image and exception_image. An integer shows as its digits,
// a text as it is, a missing figure as "" (pending_image as "0").
struct FolderInfo {
  QString main_body, image_total, pending_image, inventory_image, indexed_image, exception_image;
  bool operator==(const FolderInfo&) const = default;
};

// The figures of `folder_path`, looked up by its exact text in the gallery figures
// `folder_info`. No entry, or an empty one, gives six empty texts.
FolderInfo get_folder_info(const ordered_json& folder_info, const QString& folder_path);

}  // namespace pixorant
