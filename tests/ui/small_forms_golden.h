#pragma once
// Golden tables of a generated form: every named object with its class, parent and
// own settings, every layout with its spacing, margins and items in order (grid cells
// included), and every spacer. check_form() compares a built tree against the tables
// and reports each difference by object and property.

#include <QAbstractScrollArea>
#include <QBoxLayout>
#include <QCursor>
#include <QDebug>
#include <QFont>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMap>
#include <QMargins>
#include <QMetaType>
#include <QPixmap>
#include <QSpacerItem>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace pixorant::uitest {

// One expected property. Plain properties are compared as QVariants through
// QObject::property; a few keys are read the way a user would notice them:
//   "cursor"  an int Qt::CursorShape, set on the widget itself
//   "font"    a QFont: only what it sets (families, point size, bold) is compared
//   "icon"    a resource path: the icon's picture is that file's
//   "pixmap"  a resource path: the label shows that file
struct Prop {
  const char* name;
  QVariant value;
};

// A named widget. `parent` is the object name of its Qt parent ("" for the top).
// Unless listed, the widget has no style sheet, no font and no cursor of its own.
struct WidgetRow {
  const char* name;
  const char* cls;
  const char* parent;
  std::vector<Prop> props = {};
};

// An item of a layout: a widget, a layout or a spacer, by name, with its grid cell.
struct Item {
  const char* name;
  int row = -1, column = -1, row_span = 1, column_span = 1;
};

inline constexpr int kStyleDefault = -1000;  // spacing or margin left to the style

// A layout installed on the widget named `owner`.
struct LayoutRow {
  const char* name;
  const char* cls;
  const char* owner;
  int spacing;
  QMargins margins;  // kStyleDefault in left() means "not set"
  std::vector<Item> items;
  std::vector<int> stretch = {};  // box layouts: stretch factor per item (default all 0)
};

struct SpacerRow {
  const char* name;
  QSize hint;
  QSizePolicy::Policy horizontal;
  QSizePolicy::Policy vertical;
};

inline QMargins style_default_margins() { return QMargins(kStyleDefault, 0, 0, 0); }

inline QString describe(const QVariant& v) {
  QString out;
  QDebug(&out) << v;
  return out;
}

inline QImage resource_image(const QString& path) {
  return QImage(path).convertToFormat(QImage::Format_ARGB32);
}

inline bool same_font(const QFont& actual, const QFont& expected, QString* why) {
  const auto mask = expected.resolveMask();
  if ((mask & QFont::FamiliesResolved) && actual.families() != expected.families())
    *why = "families " + actual.families().join(",");
  else if ((mask & QFont::SizeResolved) && actual.pointSizeF() != expected.pointSizeF())
    *why = QString("point size %1").arg(actual.pointSizeF());
  else if ((mask & QFont::WeightResolved) && actual.bold() != expected.bold())
    *why = QString("bold %1").arg(actual.bold());
  else if (actual.resolveMask() != mask)
    *why = QString("font sets more than expected (mask %1, expected %2)").arg(actual.resolveMask()).arg(mask);
  return why->isEmpty();
}

// Compares one property; returns an empty text when it matches, else what was found.
inline QString compare_prop(QWidget* w, const Prop& p) {
  const QString key = QString::fromLatin1(p.name);
  if (key == "cursor") {
    if (!w->testAttribute(Qt::WA_SetCursor)) return "no cursor of its own";
    const int shape = w->cursor().shape();
    return shape == p.value.toInt() ? QString() : QString("cursor %1").arg(shape);
  }
  if (key == "font") {
    if (!w->testAttribute(Qt::WA_SetFont)) return "no font of its own";
    QString why;
    same_font(w->font(), p.value.value<QFont>(), &why);
    return why;
  }
  if (key == "icon") {
    const QVariant v = w->property("icon");
    const QIcon icon = v.value<QIcon>();
    const QImage want = resource_image(p.value.toString());
    if (want.isNull()) return "resource missing: " + p.value.toString();
    if (icon.isNull()) return "no icon";
    const QImage got = icon.pixmap(want.size()).toImage().convertToFormat(QImage::Format_ARGB32);
    return got == want ? QString() : QString("another icon");
  }
  if (key == "pixmap") {
    auto* label = qobject_cast<QLabel*>(w);
    if (!label) return "not a label";
    const QImage want = resource_image(p.value.toString());
    if (want.isNull()) return "resource missing: " + p.value.toString();
    const QImage got = label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    return got == want ? QString() : QString("another picture (%1 x %2)").arg(got.width()).arg(got.height());
  }
  const QVariant actual = w->property(p.name);
  if (!actual.isValid()) return "no such property";
  if (actual == p.value) return {};
  // Enums and flags read back as their own types; their numbers must agree.
  bool ok_a = false, ok_e = false;
  const qlonglong a = actual.toLongLong(&ok_a), e = p.value.toLongLong(&ok_e);
  const bool numeric_enum = (actual.metaType().flags() & QMetaType::IsEnumeration) ||
                            (p.value.metaType().flags() & QMetaType::IsEnumeration) ||
                            QByteArray(actual.metaType().name()).startsWith("QFlags");
  if (numeric_enum && ok_a && ok_e && a == e) return {};
  return describe(actual);
}

// The object names of a layout's items, spacers named through `spacers`.
inline QString item_name(QLayoutItem* item, const QMap<QSpacerItem*, QString>& spacers) {
  if (QWidget* w = item->widget()) return w->objectName();
  if (QLayout* l = item->layout()) return l->objectName();
  if (QSpacerItem* s = item->spacerItem()) return spacers.value(s, "<unnamed spacer>");
  return "<item>";
}

class FormGolden {
 public:
  // `spacers` names the form's spacer members, which are not QObjects.
  FormGolden(QWidget* top, std::initializer_list<std::pair<const char*, QSpacerItem*>> spacers) : top_(top) {
    for (const auto& [name, item] : spacers) {
      spacers_by_name_.insert(QString::fromLatin1(name), item);
      names_by_spacer_.insert(item, QString::fromLatin1(name));
    }
  }

  QObject* find(const QString& name) const {
    if (top_->objectName() == name) return top_;
    for (QObject* o : top_->findChildren<QObject*>())
      if (o->objectName() == name) return o;
    return nullptr;
  }

  void check_widgets(const std::vector<WidgetRow>& rows) const {
    for (const WidgetRow& row : rows) {
      SCOPED_TRACE(row.name);
      QObject* o = find(QString::fromLatin1(row.name));
      ASSERT_NE(o, nullptr) << "no object named " << row.name;
      auto* w = qobject_cast<QWidget*>(o);
      ASSERT_NE(w, nullptr);
      EXPECT_STREQ(w->metaObject()->className(), row.cls);
      if (w != top_) {
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName().toStdString(), row.parent);
      }
      bool has_sheet = false, has_font = false, has_cursor = false;
      for (const Prop& p : row.props) {
        const QString key = QString::fromLatin1(p.name);
        has_sheet |= key == "styleSheet";
        has_font |= key == "font";
        has_cursor |= key == "cursor";
        const QString diff = compare_prop(w, p);
        EXPECT_TRUE(diff.isEmpty()) << p.name << ": " << diff.toStdString() << " (expected "
                                    << describe(p.value).toStdString() << ")";
      }
      if (!has_sheet) {
        EXPECT_EQ(w->styleSheet().toStdString(), "") << "a style sheet of its own";
      }
      if (!has_font) {
        EXPECT_FALSE(w->testAttribute(Qt::WA_SetFont)) << "a font of its own";
      }
      if (!has_cursor) {
        // A line edit sets its usual I-beam itself; a form must not set another.
        if (qobject_cast<QLineEdit*>(w)) {
          EXPECT_EQ(w->cursor().shape(), Qt::IBeamCursor) << "not the usual cursor";
        } else {
          EXPECT_FALSE(w->testAttribute(Qt::WA_SetCursor)) << "a cursor of its own";
        }
      }
    }
  }

  void check_layouts(const std::vector<LayoutRow>& rows) const {
    for (const LayoutRow& row : rows) {
      SCOPED_TRACE(row.name);
      auto* layout = qobject_cast<QLayout*>(find(QString::fromLatin1(row.name)));
      ASSERT_NE(layout, nullptr) << "no layout named " << row.name;
      EXPECT_STREQ(layout->metaObject()->className(), row.cls);
      ASSERT_NE(layout->parentWidget(), nullptr);
      EXPECT_EQ(layout->parentWidget()->objectName().toStdString(), row.owner);
      EXPECT_EQ(layout->parentWidget()->layout(), layout) << "not installed on " << row.owner;
      const auto [default_spacing, default_margins] = style_defaults(layout);
      EXPECT_EQ(layout->spacing(), row.spacing == kStyleDefault ? default_spacing : row.spacing);
      const QMargins want = row.margins.left() == kStyleDefault ? default_margins : row.margins;
      EXPECT_EQ(layout->contentsMargins(), want);

      QStringList got, expected;
      for (int i = 0; i < layout->count(); ++i) got << item_name(layout->itemAt(i), names_by_spacer_);
      for (const Item& item : row.items) expected << QString::fromLatin1(item.name);
      EXPECT_EQ(got.join(", ").toStdString(), expected.join(", ").toStdString()) << "items in order";

      if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
        for (int i = 0; i < layout->count() && i < int(row.items.size()); ++i) {
          int r, c, rs, cs;
          grid->getItemPosition(i, &r, &c, &rs, &cs);
          const Item& item = row.items[size_t(i)];
          EXPECT_EQ(QRect(c, r, cs, rs), QRect(item.column, item.row, item.column_span, item.row_span))
              << item.name << " cell (column, row, column span, row span)";
        }
      } else if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
        for (int i = 0; i < box->count(); ++i) {
          const int want_stretch = i < int(row.stretch.size()) ? row.stretch[size_t(i)] : 0;
          EXPECT_EQ(box->stretch(i), want_stretch) << "stretch of item " << i;
        }
      }
    }
  }

  void check_spacers(const std::vector<SpacerRow>& rows) const {
    EXPECT_EQ(rows.size(), size_t(spacers_by_name_.size())) << "spacers named by the test";
    for (const SpacerRow& row : rows) {
      SCOPED_TRACE(row.name);
      QSpacerItem* s = spacers_by_name_.value(QString::fromLatin1(row.name));
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->sizeHint(), row.hint);
      EXPECT_EQ(s->sizePolicy().horizontalPolicy(), row.horizontal);
      EXPECT_EQ(s->sizePolicy().verticalPolicy(), row.vertical);
      bool placed = false;
      for (QLayout* l : top_->findChildren<QLayout*>())
        for (int i = 0; i < l->count(); ++i) placed |= l->itemAt(i) == s;
      EXPECT_TRUE(placed) << "in no layout";
    }
  }

  // All of the tables at once: widgets, layouts, spacers, and nothing else.
  void check_all(const std::vector<WidgetRow>& widgets, const std::vector<LayoutRow>& layouts,
                 const std::vector<SpacerRow>& spacers = {}) const {
    check_widgets(widgets);
    check_layouts(layouts);
    check_spacers(spacers);
    check_nothing_else(widgets, layouts);
  }

  // Every named widget and layout below the top appears in one of the tables, and
  // nothing else is there.
  void check_nothing_else(const std::vector<WidgetRow>& widgets, const std::vector<LayoutRow>& layouts) const {
    QStringList expected, got;
    for (const WidgetRow& w : widgets)
      if (QString::fromLatin1(w.name) != top_->objectName()) expected << QString::fromLatin1(w.name);
    for (const LayoutRow& l : layouts) expected << QString::fromLatin1(l.name);
    for (QObject* o : top_->findChildren<QObject*>()) {
      if (!qobject_cast<QWidget*>(o) && !qobject_cast<QLayout*>(o)) continue;
      if (inside_qt_widget(o)) continue;
      got << o->objectName();
    }
    expected.sort();
    got.sort();
    EXPECT_EQ(got.join(", ").toStdString(), expected.join(", ").toStdString());
  }

 private:
  // Inner widgets of Qt classes (a table's viewport, headers and their layouts) hang
  // below a scroll area of the form or carry Qt's own names.
  bool inside_qt_widget(QObject* o) const {
    if (o->objectName().startsWith("qt_")) return true;
    for (QObject* p = o->parent(); p && p != top_; p = p->parent())
      if (qobject_cast<QAbstractScrollArea*>(p) || p->objectName().startsWith("qt_")) return true;
    return false;
  }

  // What a layout of this class gets from the style when the form sets nothing.
  static std::pair<int, QMargins> style_defaults(QLayout* layout) {
    // A window's layout and a child widget's layout get different margins.
    QWidget window;
    QWidget child(&window);
    QWidget& host = layout->parentWidget() && layout->parentWidget()->isWindow() ? window : child;
    QLayout* fresh = nullptr;
    if (qobject_cast<QGridLayout*>(layout))
      fresh = new QGridLayout(&host);
    else if (qobject_cast<QVBoxLayout*>(layout))
      fresh = new QVBoxLayout(&host);
    else
      fresh = new QHBoxLayout(&host);
    return {fresh->spacing(), fresh->contentsMargins()};
  }

  QWidget* top_;
  QMap<QString, QSpacerItem*> spacers_by_name_;
  QMap<QSpacerItem*, QString> names_by_spacer_;
};

}  // namespace pixorant::uitest
