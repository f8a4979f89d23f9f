/*
 * Fills a panel with labels, buttons, rows and spacers on request, and turns the stored figures of
 * one gallery into display texts. Widgets go through add_widget, which calls itself for the items
 * of a row, and named ones land in `widgets`, where update_label finds them again. clear_widgets
 * empties the layout but not that record, so a name can outlive its widget. get_folder_info is
 * independent of the panel and touches no shared state.
 */
#include "ui/widgets/custom_frame.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <iostream>

namespace pixorant {

namespace {

const QString kButtonStyle = QStringLiteral("QPushButton { background-color: rgb(170, 0, 255); color: #ffffff; }");

// The folder panel's form of a stored figure.
QString figure_text(const ordered_json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_number_integer()) return QString::number(v.get<long long>());
  if (v.is_number_unsigned()) return QString::number(v.get<unsigned long long>());
  if (v.is_number_float()) return QString::fromStdString(float_repr(v.get<double>()));
  if (v.is_null()) return {};
  return QString::fromStdString(json_dumps(v));
}

}  // namespace

Content::Content(const char* text) : text(QString::fromUtf8(text)) {}
Content::Content(QString text) : text(std::move(text)) {}
Content::Content(PanelRow row) : row(std::move(row)) {}

RowItem::RowItem(const char* widget_type) : widget_type(QString::fromUtf8(widget_type)) {}
RowItem::RowItem(QString widget_type) : widget_type(std::move(widget_type)) {}
RowItem::RowItem(QString widget_type, Content content, std::function<void()> callback, QString tooltip, QString name)
    : widget_type(std::move(widget_type)),
      content(std::move(content)),
      callback(std::move(callback)),
      tooltip(std::move(tooltip)),
      name(std::move(name)) {}

CustomFrame::CustomFrame(QFrame* host) : QObject(host) {
  // The base was already built with a null parent here, so a frame made now does not own the
  // panel; owns_frame_ tells the destructor to deal with it.
  if (!host) {
    host = new QFrame;
    owns_frame_ = true;
  }
  frame = host;
  layout = new QVBoxLayout(host);
  layout->setContentsMargins(6, 6, 6, 6);
}

// Under a host frame the panel dies as that frame's child, so owns_frame_ has to stay false there
// or the frame would be deleted twice. The QPointer covers an own frame that was deleted earlier.
CustomFrame::~CustomFrame() {
  // A frame of our own that nobody placed would otherwise be left behind.
  if (owns_frame_ && frame && !frame->parent()) delete frame.data();
}

void CustomFrame::add_widget(const QString& widget_type, const Content& content, QLayout* target,
                             const std::function<void()>& callback, const QString& tooltip, const QString& name) {
  if (!target) target = layout;
  QWidget* made = nullptr;
  if (widget_type == QLatin1String("label")) {
    auto* label = new QLabel(content.text);
    target->addWidget(label);
    made = label;
  } else if (widget_type == QLatin1String("button")) {
    auto* button = new QPushButton(content.text);
    button->setStyleSheet(kButtonStyle);
    // The callback is copied into the lambda because the reference may end with this call. The
    // button is the context object, so the connection lasts as long as the button, and whatever
    // the callback captures must last that long too.
    if (callback) QObject::connect(button, &QPushButton::clicked, button, [callback] { callback(); });
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    target->addWidget(button);
    made = button;
  } else if (widget_type == QLatin1String("hframe")) {
    auto* row = new QFrame;
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(2, 6, 2, 6);
    for (std::size_t i = 0; i < content.row.size(); ++i) {
      // Three items get two stretches, which push the outer items to the ends of the row.
      if (i > 0) row_layout->addStretch(0);
      const RowItem& item = content.row[i];
      // The inner call records an item that has a name, so update_label reaches labels inside a
      // row as well.
      add_widget(item.widget_type, item.content, row_layout, item.callback, item.tooltip, item.name);
    }
    target->addWidget(row);
    return;  // a row is never recorded
  } else if (widget_type == QLatin1String("vspace")) {
    target->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    return;
  } else {
    return;
  }
  if (!name.isEmpty()) widgets[name] = made;
}

void CustomFrame::update_label(const QString& name, const QString& new_text) {
  const auto it = widgets.find(name);
  // A deleted widget leaves a null QPointer behind, so a stale name ends in the same branch as an
  // unknown one.
  auto* label = it == widgets.end() ? nullptr : qobject_cast<QLabel*>(it->second.data());
  if (!label) {
    std::cout << "No QLabel found with name: " << name.toStdString() << std::endl;
    return;
  }
  label->setText(new_text);
}

void CustomFrame::clear_widgets() {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // deleteLater keeps a button alive until control is back in the event loop, so its own click
    // callback may clear the panel. A row leaves as one widget and takes its items with it.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;  // a spacer is its own item
  }
}

QFrame* CustomFrame::get_frame() const { return frame; }

FolderInfo get_folder_info(const ordered_json& folder_info, const QString& folder_path) {
  const std::string key = folder_path.toStdString();
  if (!folder_info.is_object()) return {};
  const auto it = folder_info.find(key);
  if (it == folder_info.end() || it->empty() || !it->is_object()) return {};
  const ordered_json& entry = *it;
  // The default is a text and not false, so an entry without main_body skips both boolean branches
  // and shows "" instead of "否".
  const ordered_json main_body = entry.value("main_body", ordered_json(""));
  std::cout << "get_folder_info " << json_dumps(main_body) << " " << key << std::endl;

  FolderInfo info;
  if (main_body.is_boolean() && main_body.get<bool>()) {
    const ordered_json name = entry.value("main_body_name", ordered_json(""));
    info.main_body = name.is_string() && !name.get<std::string>().empty()
                         ? QString::fromStdString(name.get<std::string>())
                         : QStringLiteral("是");
  } else if (main_body.is_boolean()) {
    info.main_body = QStringLiteral("否");
  }
  auto figure = [&entry](const char* k) { return entry.contains(k) ? figure_text(entry[k]) : QString(); };
  info.image_total = figure("image_total");
  // Only a missing key gives "0"; a stored null passes through figure_text and shows as "".
  info.pending_image = entry.contains("pending_image") ? figure_text(entry["pending_image"]) : QStringLiteral("0");
  info.inventory_image = figure("inventory_image");
  info.indexed_image = figure("indexed_image");
  info.exception_image = figure("exception_image");
  return info;
}

}  // namespace pixorant
