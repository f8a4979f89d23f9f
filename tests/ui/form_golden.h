#pragma once
// Golden tables for Designer forms: each named widget and layout of a built form is
// compared with a row written from the form's description (never read back from the
// .ui file). Places, policies and frames are compared as short texts so that a
// failure reads like the table row it broke.
//
//   place:  "gridLayout_2 5,1 1x1" (grid: row,column rowspan x colspan),
//           "formLayout_8 2 field" (form: row and role label/field/span),
//           "verticalLayout_2 #3" (box: index), "-" (in no layout)
//   policy: "Preferred/Preferred 1/0" (horizontal/vertical policy, stretches)
//   frame:  "Box/Raised" (shape/shadow)
//   items:  "frame_13, frame_3, spacer 40x20 Expanding/Minimum"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QColor>
#include <QImage>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLayout>
#include <QLineEdit>
#include <QMetaEnum>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QWidget>

#include <gtest/gtest.h>

#include "ui/ui_test_support.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pixorant::uitest {

inline QString enum_key(const QMetaEnum& e, int value) { return QString::fromLatin1(e.valueToKey(value)); }

inline QString policy_text(const QSizePolicy& p) {
  const QMetaEnum e = QMetaEnum::fromType<QSizePolicy::Policy>();
  return QStringLiteral("%1/%2 %3/%4")
      .arg(enum_key(e, p.horizontalPolicy()), enum_key(e, p.verticalPolicy()))
      .arg(p.horizontalStretch())
      .arg(p.verticalStretch());
}

inline QString frame_text(const QFrame& f) {
  return enum_key(QMetaEnum::fromType<QFrame::Shape>(), f.frameShape()) + '/' +
         enum_key(QMetaEnum::fromType<QFrame::Shadow>(), f.frameShadow());
}

inline QString spacer_text(const QSpacerItem& s) {
  const QSize hint = s.sizeHint();
  return QStringLiteral("spacer %1x%2 ").arg(hint.width()).arg(hint.height()) + policy_text(s.sizePolicy()).section(' ', 0, 0);
}

// The layout below `top` that holds `widget`, or nullptr.
inline QLayout* layout_holding(QWidget* top, QWidget* widget) {
  for (QLayout* layout : top->findChildren<QLayout*>())
    if (layout->indexOf(widget) >= 0) return layout;
  return nullptr;
}

inline QString place_of(QWidget* top, QWidget* widget) {
  QLayout* layout = layout_holding(top, widget);
  if (!layout) return QStringLiteral("-");
  const int index = layout->indexOf(widget);
  const QString name = layout->objectName();
  if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(index, &row, &column, &rows, &columns);
    return QStringLiteral("%1 %2,%3 %4x%5").arg(name).arg(row).arg(column).arg(rows).arg(columns);
  }
  if (auto* form = qobject_cast<QFormLayout*>(layout)) {
    int row = 0;
    QFormLayout::ItemRole role{};
    form->getItemPosition(index, &row, &role);
    const char* roles[] = {"label", "field", "span"};
    return QStringLiteral("%1 %2 %3").arg(name).arg(row).arg(QLatin1String(roles[role]));
  }
  return QStringLiteral("%1 #%2").arg(name).arg(index);
}

// The items of `layout` in insertion order: widgets by object name, spacers by size and policy.
inline QString items_of(QLayout* layout) {
  QStringList out;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget())
      out << item->widget()->objectName();
    else if (item->spacerItem())
      out << spacer_text(*item->spacerItem());
    else if (item->layout())
      out << QStringLiteral("layout ") + item->layout()->objectName();
  }
  return out.join(QStringLiteral(", "));
}

// Object names of every widget below `top`, leaving out Qt's own inner widgets.
inline std::set<QString> named_widgets(QWidget* top) {
  std::set<QString> out;
  for (QWidget* w : top->findChildren<QWidget*>())
    if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_"))) out.insert(w->objectName());
  return out;
}

template <class T>
QStringList child_names(QObject* parent) {
  QStringList out;
  for (T* child : parent->findChildren<T*>()) out << child->objectName();
  return out;
}

struct WidgetGolden {
  const char* name;
  const char* class_name;
  const char* parent;                          // object name of the Qt parent
  std::string place;                           // see above
  const char* policy = nullptr;                // nullptr: the class's own policy, not compared
  const char* frame = nullptr;                 // QFrame kinds only; nullptr: not compared
  QSize min_size{0, 0};
  QSize max_size{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
  std::optional<Qt::CursorShape> cursor{};     // its own cursor; none: no hand of its own
  std::string style_sheet = {};                // its own style sheet, verbatim
  const char* font = nullptr;                  // "10 bold"; nullptr: it sets no font
  bool enabled = true;
  bool checked = false;                        // checkable buttons
  bool read_only = false;                      // line edits
};

inline void expect_widget(QWidget* top, const WidgetGolden& g) {
  SCOPED_TRACE(g.name);
  QWidget* w = top->findChild<QWidget*>(QString::fromLatin1(g.name));
  ASSERT_NE(w, nullptr) << "no widget named " << g.name;
  EXPECT_STREQ(w->metaObject()->className(), g.class_name);
  ASSERT_NE(w->parentWidget(), nullptr);
  EXPECT_EQ(w->parentWidget()->objectName().toStdString(), g.parent);
  EXPECT_EQ(place_of(top, w).toStdString(), g.place);
  if (g.policy) {
    EXPECT_EQ(policy_text(w->sizePolicy()).toStdString(), g.policy);
  }
  if (g.frame) {
    auto* frame = qobject_cast<QFrame*>(w);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame_text(*frame).toStdString(), g.frame);
  }
  EXPECT_EQ(w->minimumSize(), g.min_size);
  EXPECT_EQ(w->maximumSize(), g.max_size);
  if (g.cursor) {
    EXPECT_TRUE(w->testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(w->cursor().shape(), *g.cursor);
  } else if (w->testAttribute(Qt::WA_SetCursor)) {
    // Some classes set a cursor of their own (a line edit's I-beam); none may be a hand.
    EXPECT_NE(w->cursor().shape(), Qt::PointingHandCursor);
  }
  EXPECT_EQ(w->styleSheet().toStdString(), g.style_sheet);
  EXPECT_EQ(w->testAttribute(Qt::WA_SetFont), g.font != nullptr);
  if (g.font) {
    const QString font = QString::number(w->font().pointSize()) + (w->font().bold() ? " bold" : "");
    EXPECT_EQ(font.toStdString(), g.font);
  }
  EXPECT_EQ(w->isEnabled(), g.enabled);
  if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->isCheckable()) {
    EXPECT_EQ(button->isChecked(), g.checked);
  }
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    EXPECT_EQ(edit->isReadOnly(), g.read_only);
  }
}

inline void expect_widgets(QWidget* top, const std::vector<WidgetGolden>& table) {
  for (const WidgetGolden& g : table) expect_widget(top, g);
}

// The table names every widget of the form, and the form has no other named widget.
inline void expect_only_widgets(QWidget* top, const std::vector<WidgetGolden>& table) {
  std::set<QString> expected;
  for (const WidgetGolden& g : table) expected.insert(QString::fromLatin1(g.name));
  std::set<QString> actual = named_widgets(top);
  actual.erase(top->objectName());
  EXPECT_EQ(QStringList(actual.begin(), actual.end()).join(' ').toStdString(),
            QStringList(expected.begin(), expected.end()).join(' ').toStdString());
}

// A margin or spacing of -1 stands for the style's default, as in Designer.
struct LayoutGolden {
  const char* name;
  const char* class_name;
  const char* owner;  // the widget it is installed on
  QMargins margins;
  int spacing;        // box layouts: spacing; grid and form layouts: both directions
  const char* items;  // see above
};

inline int style_metric(QWidget* owner, QStyle::PixelMetric metric) {
  return owner->style()->pixelMetric(metric, nullptr, owner);
}

inline void expect_layout(QWidget* top, const LayoutGolden& g) {
  SCOPED_TRACE(g.name);
  QLayout* layout = top->findChild<QLayout*>(QString::fromLatin1(g.name));
  ASSERT_NE(layout, nullptr) << "no layout named " << g.name;
  EXPECT_STREQ(layout->metaObject()->className(), g.class_name);
  QWidget* owner = layout->parentWidget();
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->objectName().toStdString(), g.owner);
  EXPECT_EQ(owner->layout(), layout);
  auto margin = [&](int given, QStyle::PixelMetric metric) { return given >= 0 ? given : style_metric(owner, metric); };
  const QMargins expected(margin(g.margins.left(), QStyle::PM_LayoutLeftMargin),
                          margin(g.margins.top(), QStyle::PM_LayoutTopMargin),
                          margin(g.margins.right(), QStyle::PM_LayoutRightMargin),
                          margin(g.margins.bottom(), QStyle::PM_LayoutBottomMargin));
  EXPECT_EQ(layout->contentsMargins(), expected);
  auto spacing = [&](QStyle::PixelMetric metric) { return g.spacing >= 0 ? g.spacing : style_metric(owner, metric); };
  if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
    const bool horizontal = box->direction() == QBoxLayout::LeftToRight || box->direction() == QBoxLayout::RightToLeft;
    EXPECT_EQ(box->spacing(), spacing(horizontal ? QStyle::PM_LayoutHorizontalSpacing : QStyle::PM_LayoutVerticalSpacing));
  } else if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
    EXPECT_EQ(grid->horizontalSpacing(), spacing(QStyle::PM_LayoutHorizontalSpacing));
    EXPECT_EQ(grid->verticalSpacing(), spacing(QStyle::PM_LayoutVerticalSpacing));
  } else if (auto* form = qobject_cast<QFormLayout*>(layout)) {
    EXPECT_EQ(form->horizontalSpacing(), spacing(QStyle::PM_LayoutHorizontalSpacing));
    EXPECT_EQ(form->verticalSpacing(), spacing(QStyle::PM_LayoutVerticalSpacing));
  }
  EXPECT_EQ(items_of(layout).toStdString(), g.items);
}

inline void expect_layouts(QWidget* top, const std::vector<LayoutGolden>& table) {
  for (const LayoutGolden& g : table) expect_layout(top, g);
}

// The texts a form asked the translator for under `context`, in order. Anything asked
// under another context must be Qt's own layout direction lookup.
inline QStringList sources_in(const RecordingTranslator& translator, const QString& context) {
  QStringList out;
  for (const TranslatedText& t : translator.texts()) {
    if (t.context == context) {
      EXPECT_TRUE(t.disambiguation.isEmpty()) << t.source.toStdString();
      out << t.source;
    } else {
      EXPECT_EQ(t.source, QStringLiteral("QT_LAYOUT_DIRECTION")) << t.context.toStdString();
    }
  }
  return out;
}

// A form built on a top widget of its own, with every Qt warning that setupUi printed.
template <class Ui, class Top = QWidget>
struct BuiltForm {
  Top top;
  Ui ui;
  QStringList warnings;
  explicit BuiltForm(const QString& top_name = {}) {
    if (!top_name.isEmpty()) top.setObjectName(top_name);
    WarningTrap trap;
    ui.setupUi(&top);
    warnings = trap.warnings();
  }
};

// Pixels of `image` inside `rect` within `tolerance` of `colour` in every channel.
inline int count_colour(const QImage& image, const QRect& rect, const QColor& colour, int tolerance = 0) {
  int n = 0;
  const QRect r = rect.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

}  // namespace pixorant::uitest
