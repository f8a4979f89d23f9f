// The small dialogs' forms: widget trees against golden tables, texts through a
// recording translator, the forms' own connections, geometry at their sizes and
// larger, and the colours a user sees.
#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <memory>

#include "ui/forms/about_form.h"
#include "ui/forms/camera_window_form.h"
#include "ui/forms/exception_table_form.h"
#include "ui/forms/face_detect_form.h"
#include "ui/forms/notify_form.h"
#include "ui/forms/progress_form.h"
#include "ui/forms/update_download_form.h"
#include "ui/forms/update_form.h"
#include "ui/small_forms_golden.h"
#include "ui/ui_test_support.h"

using namespace pixorant::uitest;

namespace {

// Paths inside the compiled-in Qt resources. The golden rows give them as the expected icon and
// pixmap, and the close cross test also loads kClose as an image, so there the path has to resolve
// to a real picture.
const QString kClose = ":/icons/images/icons/icon_close.png";
const QString kLogo = ":/images/images/images/logo.png";
const QString kDark = "background-color: rgb(42, 42, 50);";
const QString kBody = "background-color: rgb(44, 49, 58);";
const QString kHover = "QPushButton:hover {background-color: rgb(255, 0, 0);}";
const QString kWhite = "color: rgb(255, 255, 255);";
// The leading newline belongs to the expected sheet of the version labels in both update forms.
// About's label_4 has the same colour without it, so the two strings are not interchangeable.
const QString kGreyLine = "\ncolor: rgb(153, 153, 153);";
// Qt's own ceiling for a widget's width or height, so a maximum of this value means that no limit
// was set.
constexpr int kMaxWidth = 16777215;

// The literals join into one string in which every line but the last ends with a newline. The #
// selectors match object names, so renaming a widget in the form would silently drop its rule. The
// plain QPushButton rule strips border and background from both buttons, and the more specific
// #buttonClose and #buttonView rules then win over it.
const QString kToastSheet =
    "QWidget#widgetTitle {\n"
    "    background-color: rgb(76, 169, 106);\n"
    "}\n"
    "QWidget#widgetBottom {\n"
    "    border-top-style: solid;\n"
    "    border-top-width: 2px;\n"
    "    border-top-color: rgb(185, 218, 201);\n"
    "}\n"
    "QLabel#labelTitle {\n"
    "    color: rgb(255, 255, 255);\n"
    "}\n"
    "QLabel#labelContent {\n"
    "    padding: 5px;\n"
    "}\n"
    "QPushButton {\n"
    "    border: none;\n"
    "    background: transparent;\n"
    "}\n"
    "QPushButton#buttonClose {\n"
    "    font-family: \"webdings\";\n"
    "    color: rgb(255, 255, 255);\n"
    "}\n"
    "QPushButton#buttonClose:hover {\n"
    "    background-color: rgb(212, 64, 39);\n"
    "}\n"
    "QPushButton#buttonView {\n"
    "    color: rgb(255, 255, 255);\n"
    "    border-radius: 5px;\n"
    "    border: solid 1px rgb(76, 169, 106);\n"
    "    background-color: rgb(76, 169, 106);\n"
    "}\n"
    "QPushButton#buttonView:hover {\n"
    "    color: rgb(0, 0, 0);\n"
    "}";

// This markup serves twice: it is a source text the form hands to the translator, compared as a
// whole string, and it is what the text edit parses into a document. A change to a space or an
// attribute therefore breaks the text list even when the notes would look the same.
const QString kReleaseNotes =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
    "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
    "p, li { white-space: pre-wrap; }\n"
    "</style></head><body style=\" font-family:'宋体'; font-size:18pt; font-weight:400; "
    "font-style:normal;\">\n"
    "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; "
    "-qt-block-indent:0; text-indent:0px;\"><span style=\" font-family:'SimSun'; "
    "font-size:14pt;\">新版本特性：</span></p>\n"
    "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; "
    "margin-right:0px; -qt-block-indent:0; text-indent:0px; font-family:'SimSun'; "
    "font-size:8.76522pt;\"><br /></p></body></html>";

Prop sheet(const QString& s) { return {"styleSheet", s}; }
// The shape is kept as a plain int rather than as a QCursor, so a row carries a simple number to
// compare.
Prop cursor(Qt::CursorShape shape) { return {"cursor", int(shape)}; }
Prop text(const QString& t) { return {"text", t}; }
Prop icon(const QString& path) { return {"icon", path}; }
Prop pixmap(const QString& path) { return {"pixmap", path}; }
// Starts from the application's default font and sets just what is asked for. An empty family
// leaves the default one, and bold is touched only when true, so font(16, true) names a size and a
// weight but no family.
Prop font(int points, bool bold, const QString& family = {}) {
  QFont f;
  if (!family.isEmpty()) f.setFamilies({family});
  f.setPointSize(points);
  if (bold) f.setBold(true);
  return {"font", f};
}
// Stretch factors live in the widget's size policy here, not in the layout row. In ExceptionTable
// the vertical stretches are 1, 20 and 1, so the table's frame is due 20 of 22 shares of the
// height; the geometry test measures exactly that.
Prop policy(QSizePolicy::Policy h, QSizePolicy::Policy v, int hstretch, int vstretch) {
  QSizePolicy p(h, v);
  p.setHorizontalStretch(hstretch);
  p.setVerticalStretch(vstretch);
  return {"sizePolicy", p};
}
// Takes the row's own properties by value and appends the raised panel look the forms' frames have
// in common, so a bare framed() describes a frame with nothing else set.
std::vector<Prop> framed(std::vector<Prop> more = {}) {
  more.push_back({"frameShape", QVariant::fromValue(QFrame::StyledPanel)});
  more.push_back({"frameShadow", QVariant::fromValue(QFrame::Raised)});
  return more;
}
// Properties of a form's top widget. The size is the one setupUi gives it, and the geometry tests
// start from the same numbers.
std::vector<Prop> top(QSize size, const QString& title, std::vector<Prop> more = {}) {
  more.push_back({"size", size});
  more.push_back({"windowTitle", title});
  return more;
}
// The empty text matters as much as the icon: the button shows a picture alone. The false values
// for flat and default are pinned too, so that a change to either shows up in the tables.
std::vector<Prop> close_button() {
  return {cursor(Qt::PointingHandCursor), sheet(kHover), icon(kClose), {"flat", false}, text(""), {"default", false}};
}
// With scaled contents the picture takes the label's size, so the 100 x 100 maximum is what bounds
// the drawn logo, whatever the size of the image file.
std::vector<Prop> logo() {
  return {{"maximumSize", QSize(100, 100)}, pixmap(kLogo), {"scaledContents", true}, text("")};
}

constexpr auto kPreferred = QSizePolicy::Preferred;
constexpr auto kExpanding = QSizePolicy::Expanding;
constexpr auto kMinimum = QSizePolicy::Minimum;
// For layouts whose margins the form sets to zero itself. Layouts that leave them to the style are
// listed with style_default_margins() instead, and the two must not be mixed up in a row.
const QMargins kNone(0, 0, 0, 0);

// A form built on a fresh top widget, kept alive with it.
template <class Ui, class Top = QDialog>
struct Built {
  // Owns the whole widget tree, since the form's widgets are its children. Being declared before
  // ui it is destroyed after it, so the pointers in ui stay good for as long as ui exists.
  std::unique_ptr<Top> top = std::make_unique<Top>();
  Ui ui;
  // What the trap caught while setupUi ran, kept so that a test can print it. The golden tests
  // require it to be empty.
  QStringList warnings;

  // The name has to be set before setupUi, because most forms look at it: an unnamed top receives
  // the form's name and a named one keeps its own. Setting it afterwards would overwrite that
  // result. The trap starts after the top is made and named, so it watches setupUi alone.
  explicit Built(const QString& name = {}) {
    top->setObjectName(name);
    WarningTrap trap;
    ui.setupUi(top.get());
    warnings = trap.warnings();
  }
  // Runs the text pass once more. setupUi has already asked for the same texts, so a call here
  // stands for a later language change.
  void retranslate() { ui.retranslateUi(top.get()); }
  // The assertion is fatal for this function only: when the window is not exposed in time, show()
  // returns and marks the test as failed, but the calling test carries on with its next line.
  void show() {
    top->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(top.get()));
  }
  // Events are processed before returning so that the layouts have settled at the new size.
  // Reading a geometry straight after the bare resize could still give the old positions.
  void resize(QSize size) {
    top->resize(size);
    QCoreApplication::processEvents();
  }
};

using Toast = Built<pixorant::NotifyForm, QWidget>;
using About = Built<Ui_About>;
using Camera = Built<Ui_CameraWindow>;
using Failed = Built<Ui_ExceptionTable>;
using Offer = Built<Ui_Update_download>;
using Latest = Built<Ui_Update>;
using Faces = Built<Ui_FaceDetect>;
using Progress = Built<Ui_Progress>;

// ---------------------------------------------------------------- golden tables

TEST(SmallFormsGolden, ToastTree) {
  Toast f;
  EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
  // A row holds the object name, the class, the parent's object name and the expected properties.
  // The empty parent marks the top widget. The two labels start empty because the message is
  // filled in later by whoever shows the toast.
  const std::vector<WidgetRow> widgets = {
      {"NotifyForm", "QWidget", "", top({300, 200}, "消息提示", {sheet(kToastSheet)})},
      {"widgetTitle", "QWidget", "NotifyForm", {{"minimumSize", QSize(0, 26)}}},
      {"labelTitle", "QLabel", "widgetTitle", {text(""), {"wordWrap", false}}},
      {"buttonClose", "QPushButton", "widgetTitle", {{"minimumSize", QSize(26, 26)}, {"maximumSize", QSize(26, 26)}}},
      {"labelContent", "QLabel", "NotifyForm", {text(""), {"wordWrap", true}}},
      {"widgetBottom", "QWidget", "NotifyForm"},
      {"buttonView", "QPushButton", "widgetBottom",
       {{"minimumSize", QSize(75, 25)}, cursor(Qt::PointingHandCursor), text("查 看")}},
  };
  // A layout row holds name, class, host widget, spacing, margins, items in order and, where
  // given, the stretches. Here 0, 1, 0 hands all spare height to labelContent, and the spacing of
  // 6 is what the toast geometry test subtracts twice.
  const std::vector<LayoutRow> layouts = {
      {"verticalLayout", "QVBoxLayout", "NotifyForm", 6, kNone,
       {{"widgetTitle"}, {"labelContent"}, {"widgetBottom"}}, {0, 1, 0}},
      {"horizontalLayout_3", "QHBoxLayout", "widgetTitle", 0, QMargins(10, 0, 0, 0),
       {{"labelTitle"}, {"title spacer"}, {"buttonClose"}}},
      {"horizontalLayout", "QHBoxLayout", "widgetBottom", 0, QMargins(0, 5, 5, 5), {{"bottom spacer"}, {"buttonView"}}},
  };
  // Spacer items have no object name, so the rows refer to them by a label and this map ties each
  // label to the item itself. The same label must be used in the map, the layout row and the
  // spacer row.
  FormGolden g(f.top.get(), {{"title spacer", f.ui.spacerItem}, {"bottom spacer", f.ui.spacerItem1}});
  g.check_all(widgets, layouts,
              {{"title spacer", {40, 20}, kExpanding, kMinimum}, {"bottom spacer", {170, 20}, kExpanding, kMinimum}});
}

TEST(SmallFormsGolden, ToastSheetIsKeptToTheCharacter) {
  // The golden sheet itself: nine rules, 34 lines, 729 characters.
  EXPECT_EQ(kToastSheet.size(), 729);
  // The last line has no newline of its own, so 33 newlines make 34 lines.
  EXPECT_EQ(kToastSheet.count('\n') + 1, 34);
  Toast f;
  EXPECT_EQ(f.top->styleSheet(), kToastSheet);
  EXPECT_TRUE(f.top->styleSheet().contains("font-family: \"webdings\";"));
}

TEST(SmallFormsGolden, AboutTree) {
  About f;
  EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
  // Three backgrounds are nested: the dark one on the dialog, the body colour on frame_2 and the
  // darker strip on frame_4. A style sheet also reaches a widget's children, so frames 3, 5 and 6
  // show frame_2's colour without a sheet of their own.
  const std::vector<WidgetRow> widgets = {
      {"About", "QDialog", "", top({428, 315}, "关于", {sheet(kDark)})},
      {"frame", "QFrame", "About", framed()},
      {"frame_2", "QFrame", "frame", framed({policy(kPreferred, kExpanding, 0, 1), sheet(kBody)})},
      {"frame_4", "QFrame", "frame_2",
       framed({{"maximumSize", QSize(kMaxWidth, 50)}, sheet("background-color: rgb(33, 37, 43);")})},
      {"label_3", "QLabel", "frame_4", {font(16, true), sheet(kWhite), text("关于")}},
      {"pushButton", "QPushButton", "frame_4", close_button()},
      {"frame_3", "QFrame", "frame_2", framed()},
      {"label", "QLabel", "frame_3", logo()},
      {"frame_5", "QFrame", "frame_2", framed()},
      {"version", "QLabel", "frame_5", {font(18, true), sheet(kWhite), text("版本号 V2.1.1")}},
      {"frame_6", "QFrame", "frame_2", framed()},
      {"label_4", "QLabel", "frame_6",
       {{"enabled", true}, cursor(Qt::IBeamCursor), sheet("color: rgb(153, 153, 153);"),
        {"textFormat", QVariant::fromValue(Qt::AutoText)}, {"openExternalLinks", true}, text("版权所有 © Pixorant")}},
  };
  const std::vector<LayoutRow> layouts = {
      {"verticalLayout", "QVBoxLayout", "About", 0, kNone, {{"frame"}}},
      {"verticalLayout_2", "QVBoxLayout", "frame", 0, kNone, {{"frame_2"}}},
      {"verticalLayout_3", "QVBoxLayout", "frame_2", 0, kNone, {{"frame_4"}, {"frame_3"}, {"frame_5"}, {"frame_6"}}},
      {"horizontalLayout_4", "QHBoxLayout", "frame_4", 0, kNone,
       {{"horizontalSpacer_7"}, {"label_3"}, {"horizontalSpacer_8"}, {"pushButton"}}},
      {"horizontalLayout_3", "QHBoxLayout", "frame_3", 0, QMargins(0, 16, 0, 0),
       {{"horizontalSpacer_5"}, {"label"}, {"horizontalSpacer_6"}}},
      {"horizontalLayout", "QHBoxLayout", "frame_5", 0, kNone,
       {{"horizontalSpacer_3"}, {"version"}, {"horizontalSpacer_4"}}},
      {"horizontalLayout_2", "QHBoxLayout", "frame_6", 0, QMargins(0, 0, 0, 30),
       {{"horizontalSpacer"}, {"label_4"}, {"horizontalSpacer_2"}}},
  };
  auto& u = f.ui;
  FormGolden g(f.top.get(), {{"horizontalSpacer_7", u.horizontalSpacer_7}, {"horizontalSpacer_8", u.horizontalSpacer_8},
                             {"horizontalSpacer_5", u.horizontalSpacer_5}, {"horizontalSpacer_6", u.horizontalSpacer_6},
                             {"horizontalSpacer_3", u.horizontalSpacer_3}, {"horizontalSpacer_4", u.horizontalSpacer_4},
                             {"horizontalSpacer", u.horizontalSpacer}, {"horizontalSpacer_2", u.horizontalSpacer_2}});
  // This spacer alone has a fixed width. It holds the title 184 pixels from the left of the strip
  // at every window size, while its partner horizontalSpacer_8 takes the rest and pushes the close
  // button to the right end. The remaining spacers come in expanding pairs that centre what stands
  // between them.
  std::vector<SpacerRow> spacers = {{"horizontalSpacer_7", {184, 20}, QSizePolicy::Fixed, kMinimum}};
  for (const char* name : {"horizontalSpacer_8", "horizontalSpacer_5", "horizontalSpacer_6", "horizontalSpacer_3",
                           "horizontalSpacer_4", "horizontalSpacer", "horizontalSpacer_2"})
    spacers.push_back({name, {40, 20}, kExpanding, kMinimum});
  g.check_all(widgets, layouts, spacers);
}

TEST(SmallFormsGolden, CameraWindowTree) {
  Camera f;
  EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
  // The alignment is wrapped as Qt::Alignment because the property holds the flags type; a variant
  // made from the bare Qt::AlignCenter enumerator would have another type.
  const std::vector<WidgetRow> widgets = {
      {"CameraWindow", "QDialog", "", top({400, 342}, "Dialog")},
      {"frame", "QFrame", "CameraWindow", framed()},
      {"open_camera_button", "QPushButton", "frame", {text("打开摄像头")}},
      {"searc_button", "QPushButton", "frame", {text("搜图")}},
      {"label", "QLabel", "frame",
       {{"frameShape", QVariant::fromValue(QFrame::StyledPanel)},
        {"alignment", QVariant::fromValue(Qt::Alignment(Qt::AlignCenter))},
        {"scaledContents", false},
        text("")}},
  };
  // Grid items carry row, column and, if larger than one cell, their spans. They stand in the
  // order the form adds them, not from the top down: the label comes last but fills row 0 across
  // both columns, above the two buttons in row 1.
  const std::vector<LayoutRow> layouts = {
      {"horizontalLayout", "QHBoxLayout", "CameraWindow", kStyleDefault, style_default_margins(), {{"frame"}}},
      {"gridLayout", "QGridLayout", "frame", kStyleDefault, style_default_margins(),
       {{"open_camera_button", 1, 0}, {"searc_button", 1, 1}, {"label", 0, 0, 1, 2}}},
  };
  FormGolden g(f.top.get(), {});
  g.check_all(widgets, layouts);
}

TEST(SmallFormsGolden, FailedPicturesTree) {
  Failed f;
  EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
  // The line edit's maximum height is 16777214, one less than Qt's unlimited value, so it is a set
  // limit although no screen reaches it. Its real restriction is the width of 200. The table
  // starts with no rows or columns, which are left for the dialog to create.
  const std::vector<WidgetRow> widgets = {
      {"ExceptionTable", "QDialog", "",
       top({943, 635}, "Form", {{"minimumSize", QSize(0, 0)}, {"maximumSize", QSize(kMaxWidth, kMaxWidth)}})},
      {"frame", "QFrame", "ExceptionTable", framed()},
      {"frame_2", "QFrame", "frame", framed({policy(kPreferred, kExpanding, 0, 1)})},
      {"re_identify", "QPushButton", "frame_2", {cursor(Qt::PointingHandCursor), text("重新识别异常图片")}},
      {"lineEdit", "QLineEdit", "frame_2",
       {{"maximumSize", QSize(200, 16777214)},
        {"maxLength", 32767},
        {"cursorPosition", 0},
        {"inputMask", QString()},
        text(""),
        {"placeholderText", "请输入文件名搜索"}}},
      {"search", "QPushButton", "frame_2", {cursor(Qt::PointingHandCursor), text("搜索")}},
      {"back", "QPushButton", "frame_2", {cursor(Qt::PointingHandCursor), text("返回")}},
      {"table_frame", "QFrame", "frame", framed({policy(kPreferred, kExpanding, 0, 20)})},
      {"tableWidget", "QTableWidget", "table_frame", {{"columnCount", 0}, {"rowCount", 0}}},
      {"page_turn_frame", "QFrame", "frame", framed({policy(kPreferred, kPreferred, 0, 1)})},
  };
  const std::vector<LayoutRow> layouts = {
      {"verticalLayout", "QVBoxLayout", "ExceptionTable", kStyleDefault, style_default_margins(), {{"frame"}}},
      {"verticalLayout_2", "QVBoxLayout", "frame", kStyleDefault, style_default_margins(),
       {{"frame_2"}, {"table_frame"}, {"page_turn_frame"}}},
      {"horizontalLayout", "QHBoxLayout", "frame_2", kStyleDefault, style_default_margins(),
       {{"re_identify"}, {"horizontalSpacer"}, {"lineEdit"}, {"search"}, {"back"}}},
      {"horizontalLayout_2", "QHBoxLayout", "table_frame", kStyleDefault, style_default_margins(), {{"tableWidget"}}},
  };
  FormGolden g(f.top.get(), {{"horizontalSpacer", f.ui.horizontalSpacer}});
  g.check_all(widgets, layouts, {{"horizontalSpacer", {40, 20}, kExpanding, kMinimum}});
  // The page bar brings its own layout, so its host comes empty.
  EXPECT_EQ(f.ui.page_turn_frame->layout(), nullptr);
  EXPECT_TRUE(f.ui.page_turn_frame->children().isEmpty());
}

// The five layouts both update forms build alike. The callers pass the two margins that differ and
// then append the layouts of frame, frame_2 and their own button row, because the contents of
// those are not the same in the two forms.
std::vector<LayoutRow> header_layouts(const char* top_name, const QMargins& message_margins, const QMargins& version_margins) {
  return {
      {"verticalLayout", "QVBoxLayout", top_name, 0, kNone, {{"frame"}}},
      {"horizontalLayout_4", "QHBoxLayout", "frame_4", 0, kNone, {{"horizontalSpacer_8"}, {"pushButton"}}},
      {"horizontalLayout_3", "QHBoxLayout", "frame_3", 0, kNone,
       {{"horizontalSpacer_5"}, {"label"}, {"horizontalSpacer_6"}}},
      {"horizontalLayout", "QHBoxLayout", "frame_5", 0, message_margins,
       {{"horizontalSpacer_3"}, {"label_2"}, {"horizontalSpacer_4"}}},
      {"horizontalLayout_2", "QHBoxLayout", "frame_6", 0, version_margins,
       {{"horizontalSpacer"}, {"version"}, {"horizontalSpacer_2"}}},
  };
}

// Seven of these stand in the shared header layouts. horizontalSpacer_7 and horizontalSpacer_9
// flank the button of each form's own horizontalLayout_5, so the list fits both forms even though
// the last layout has another host.
std::vector<SpacerRow> nine_wide_spacers() {
  std::vector<SpacerRow> rows;
  for (const char* name : {"horizontalSpacer_8", "horizontalSpacer_5", "horizontalSpacer_6", "horizontalSpacer_3",
                           "horizontalSpacer_4", "horizontalSpacer", "horizontalSpacer_2", "horizontalSpacer_7",
                           "horizontalSpacer_9"})
    rows.push_back({name, {40, 20}, kExpanding, kMinimum});
  return rows;
}

// The header both update forms share: close button, logo, message and version line.
std::vector<WidgetRow> header_widgets(const char* top_name, QSize size, const QString& message) {
  // Only the dialog's name, its size and the message vary; the window title is the same in both
  // forms. The 28 pixel maximum on frame_4 is the limit the strip is measured against in the
  // geometry test.
  return {
      {top_name, "QDialog", "", top(size, "关于", {sheet(kDark)})},
      {"frame", "QFrame", top_name, framed()},
      {"frame_2", "QFrame", "frame", framed({policy(kPreferred, kExpanding, 0, 1), sheet(kBody)})},
      {"frame_4", "QFrame", "frame_2", framed({{"maximumSize", QSize(kMaxWidth, 28)}})},
      {"pushButton", "QPushButton", "frame_4", close_button()},
      {"frame_3", "QFrame", "frame_2", framed()},
      {"label", "QLabel", "frame_3", logo()},
      {"frame_5", "QFrame", "frame_2", framed()},
      {"label_2", "QLabel", "frame_5", {font(14, true), sheet(kWhite), text(message)}},
      {"frame_6", "QFrame", "frame_2", framed()},
      {"version", "QLabel", "frame_6",
       {cursor(Qt::IBeamCursor), sheet(kGreyLine), {"openExternalLinks", true}, text("Windows客户端 V2.1.1版本")}},
  };
}

// A template, so that the nine spacer members can be read by name from either Ui type. A form that
// lacks one of them fails to compile here.
template <class U>
void check_update_form(QWidget* top, U& u, const std::vector<WidgetRow>& widgets,
                       const std::vector<LayoutRow>& layouts) {
  FormGolden g(top, {{"horizontalSpacer_8", u.horizontalSpacer_8}, {"horizontalSpacer_5", u.horizontalSpacer_5},
                     {"horizontalSpacer_6", u.horizontalSpacer_6}, {"horizontalSpacer_3", u.horizontalSpacer_3},
                     {"horizontalSpacer_4", u.horizontalSpacer_4}, {"horizontalSpacer", u.horizontalSpacer},
                     {"horizontalSpacer_2", u.horizontalSpacer_2}, {"horizontalSpacer_7", u.horizontalSpacer_7},
                     {"horizontalSpacer_9", u.horizontalSpacer_9}});
  g.check_all(widgets, layouts, nine_wide_spacers());
}

TEST(SmallFormsGolden, NewVersionTree) {
  Offer f;
  EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
  std::vector<WidgetRow> widgets = header_widgets("Update_download", {409, 445}, "发现新版本");
  // The lower body of the dialog. frame_8 has a vertical stretch of 3 against frame_2's 1, so the
  // release notes get the larger part of a tall window, and its white sheet covers the dark ground
  // inherited from the dialog.
  widgets.insert(widgets.end(), {
      {"frame_8", "QFrame", "frame",
       framed({policy(kPreferred, kExpanding, 0, 3), sheet("background-color: rgb(255, 255, 255);")})},
      {"textEdit", "QTextEdit", "frame_8", {font(18, false, "宋体"), sheet("border: none;"), {"readOnly", true}}},
      {"bottom_frame", "QFrame", "frame_8", framed({{"minimumSize", QSize(0, 40)}})},
      {"update", "QPushButton", "bottom_frame",
       {{"minimumSize", QSize(0, 35)},
        cursor(Qt::PointingHandCursor),
        sheet("QPushButton{background-color: rgb(170, 0, 255);color: rgb(255, 255, 255);}\n"
              "QPushButton:pressed {background-color: rgb(100, 0, 200);}"),
        text("立即升级"),
        {"default", false}}},
  });
  std::vector<LayoutRow> layouts = header_layouts("Update_download", kNone, QMargins(0, 0, 0, 30));
  layouts.push_back({"verticalLayout_2", "QVBoxLayout", "frame", 0, kNone, {{"frame_2"}, {"frame_8"}}});
  layouts.push_back({"verticalLayout_3", "QVBoxLayout", "frame_2", 0, kNone,
                     {{"frame_4"}, {"frame_3"}, {"frame_5"}, {"frame_6"}}});
  layouts.push_back({"verticalLayout_4", "QVBoxLayout", "frame_8", kStyleDefault, style_default_margins(),
                     {{"textEdit"}, {"bottom_frame"}}});
  layouts.push_back({"horizontalLayout_5", "QHBoxLayout", "bottom_frame", 0, kNone,
                     {{"horizontalSpacer_7"}, {"update"}, {"horizontalSpacer_9"}}});
  check_update_form(f.top.get(), f.ui, widgets, layouts);
}

TEST(SmallFormsGolden, AlreadyLatestTree) {
  Latest f;
  EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
  std::vector<WidgetRow> widgets = header_widgets("Update", {428, 315}, "当前客户端已是最新版本");
  // The tab at the end of pushButton_2's sheet is part of the expected string, so trimming it
  // would make the row fail.
  widgets.insert(widgets.end(), {
      {"frame_7", "QFrame", "frame_2", framed()},
      {"pushButton_2", "QPushButton", "frame_7",
       {cursor(Qt::PointingHandCursor), sheet("background-color: rgb(170, 0, 255);\ncolor: rgb(255, 255, 255);\t"),
        text("我知道了"), {"default", false}}},
  });
  // The margins are 21 above the message and 9 below the version line, where the new version form
  // has 0 and 30. That is why header_layouts takes them as arguments.
  std::vector<LayoutRow> layouts = header_layouts("Update", QMargins(0, 21, 0, 0), QMargins(0, 0, 0, 9));
  layouts.push_back({"verticalLayout_2", "QVBoxLayout", "frame", 0, kNone, {{"frame_2"}}});
  layouts.push_back({"verticalLayout_3", "QVBoxLayout", "frame_2", 0, kNone,
                     {{"frame_4"}, {"frame_3"}, {"frame_5"}, {"frame_6"}, {"frame_7"}}});
  layouts.push_back({"horizontalLayout_5", "QHBoxLayout", "frame_7", kStyleDefault, style_default_margins(),
                     {{"horizontalSpacer_7"}, {"pushButton_2"}, {"horizontalSpacer_9"}}});
  check_update_form(f.top.get(), f.ui, widgets, layouts);
}

TEST(SmallFormsGolden, FaceToolTree) {
  Faces f;
  EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
  const Prop hand = cursor(Qt::PointingHandCursor);
  // The rows follow the order in which the form creates its widgets, which is also the order of
  // the focus chain checked further down. Both radio buttons start unchecked, and the empty label
  // has room for a later status message.
  const std::vector<WidgetRow> widgets = {
      {"FaceDetect", "QDialog", "", top({528, 243}, "人脸检测")},
      {"frame", "QFrame", "FaceDetect", framed()},
      {"input_button", "QPushButton", "frame", {hand, text("选择文件夹"), {"default", false}}},
      {"output_lineEdit", "QLineEdit", "frame", {text(""), {"placeholderText", ""}}},
      {"start_button", "QPushButton", "frame", {hand, text("开始识别"), {"default", false}, {"enabled", true}}},
      {"label", "QLabel", "frame", {text("")}},
      {"output_button", "QPushButton", "frame", {hand, text("选择文件夹"), {"default", false}}},
      {"copy_radio", "QRadioButton", "frame", {hand, text("复制文件（保留源文件）"), {"checked", false}}},
      {"label_2", "QLabel", "frame", {text("输入文件夹：")}},
      {"move_radio", "QRadioButton", "frame", {hand, text("移动文件（删除源文件）"), {"checked", false}}},
      {"label_3", "QLabel", "frame", {text("输出文件夹：")}},
      {"progressBar", "QProgressBar", "frame",
       {{"layoutDirection", QVariant::fromValue(Qt::LeftToRight)},
        {"autoFillBackground", false},
        {"value", 0},
        {"minimum", 0},
        {"maximum", 100},
        {"textVisible", false},
        {"textDirection", QVariant::fromValue(QProgressBar::TopToBottom)}}},
      {"input_lineEdit", "QLineEdit", "frame", {text(""), {"placeholderText", ""}}},
  };
  // Seen from the top: row 0 input folder, row 1 output folder, row 3 the two radio buttons, row 5
  // the start button, row 7 the bar, row 8 the message. Rows 2, 4 and 6 hold the expanding
  // spacers, which take up the extra height and keep the groups apart.
  const std::vector<LayoutRow> layouts = {
      {"horizontalLayout", "QHBoxLayout", "FaceDetect", kStyleDefault, style_default_margins(), {{"frame"}}},
      {"gridLayout", "QGridLayout", "frame", kStyleDefault, style_default_margins(),
       {{"input_button", 0, 3},
        {"verticalSpacer_2", 6, 0},
        {"output_lineEdit", 1, 1, 1, 2},
        {"start_button", 5, 0, 1, 4},
        {"label", 8, 0, 1, 4},
        {"output_button", 1, 3},
        {"copy_radio", 3, 0, 1, 2},
        {"verticalSpacer", 4, 0},
        {"label_2", 0, 0},
        {"move_radio", 3, 2, 1, 2},
        {"label_3", 1, 0},
        {"progressBar", 7, 0, 1, 4},
        {"input_lineEdit", 0, 1, 1, 2},
        {"verticalSpacer_3", 2, 0}}},
  };
  FormGolden g(f.top.get(), {{"verticalSpacer", f.ui.verticalSpacer},
                             {"verticalSpacer_2", f.ui.verticalSpacer_2},
                             {"verticalSpacer_3", f.ui.verticalSpacer_3}});
  g.check_all(widgets, layouts, {{"verticalSpacer", {20, 40}, kMinimum, kExpanding},
                   {"verticalSpacer_2", {20, 40}, kMinimum, kExpanding},
                   {"verticalSpacer_3", {20, 40}, kMinimum, kExpanding}});
  // A grid counts up to its highest used cell: the label in row 8 makes nine rows, and the items
  // spanning columns 0 to 3 make four columns.
  EXPECT_EQ(f.ui.gridLayout->rowCount(), 9);
  EXPECT_EQ(f.ui.gridLayout->columnCount(), 4);
}

TEST(SmallFormsGolden, ProgressTree) {
  Progress f;
  EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
  // This form has no layout, so the bar is placed by a fixed rectangle and does not follow the
  // dialog when it is resized. The value of 24 is what the form itself starts with; a dialog has
  // to set its own before showing real progress.
  const std::vector<WidgetRow> widgets = {
      {"Progress", "QDialog", "", top({400, 116}, "进度")},
      {"progressBar", "QProgressBar", "Progress",
       {{"geometry", QRect(70, 40, 271, 23)},
        {"value", 24},
        {"minimum", 0},
        {"maximum", 100},
        {"orientation", QVariant::fromValue(Qt::Horizontal)},
        {"textVisible", true}}},
  };
  FormGolden g(f.top.get(), {});
  g.check_all(widgets, {});
  EXPECT_EQ(f.top->layout(), nullptr);
}

// ---------------------------------------------------------------- names and texts

// One form, built on a fresh top by a type-erased builder.
struct FormCase {
  const char* form;
  QSize size;
  QStringList texts;  // the translated source texts, in order, all in the context `form`
  // The returned pointer owns the form. The widget written to `top` is borrowed from it and
  // dangles once that pointer is released, so callers keep the result even when they only use the
  // widget.
  std::function<std::shared_ptr<void>(const QString& top_name, QWidget** top)> build;
  // Expects the pointer that came from build of the same case. It is cast back to that form's type
  // unchecked, so passing another case's form would be undefined behaviour.
  std::function<void(void* built)> retranslate;
};

// Hides the form's type behind two lambdas, so that forms of different types fit into one vector
// and a single loop can run over them.
template <class B>
FormCase form_case(const char* form, QSize size, QStringList texts) {
  return {form, size, std::move(texts),
          [](const QString& name, QWidget** top) {
            auto built = std::make_shared<B>(name);
            *top = built->top.get();
            // The cast to void keeps the original control block, so releasing the last pointer
            // still destroys the form as a B and not as an untyped block of memory.
            return std::static_pointer_cast<void>(built);
          },
          [](void* built) { static_cast<B*>(built)->retranslate(); }};
}

// The lists follow the order of the lookups, and repeats count: the face tool asks twice for its
// folder button's text, once for each button. The toast's "r" is listed whether or not the symbol
// font is installed, because the lookup is expected in both cases.
std::vector<FormCase> all_forms() {
  return {
      form_case<Toast>("NotifyForm", {300, 200}, {"消息提示", "r", "查 看"}),
      form_case<About>("About", {428, 315}, {"关于", "关于", "版本号 V2.1.1", "版权所有 © Pixorant"}),
      form_case<Camera>("CameraWindow", {400, 342}, {"Dialog", "打开摄像头", "搜图"}),
      form_case<Failed>("ExceptionTable", {943, 635}, {"Form", "重新识别异常图片", "请输入文件名搜索", "搜索", "返回"}),
      form_case<Offer>("Update_download", {409, 445},
                       {"关于", "发现新版本", "Windows客户端 V2.1.1版本", kReleaseNotes, "立即升级"}),
      form_case<Latest>("Update", {428, 315}, {"关于", "当前客户端已是最新版本", "Windows客户端 V2.1.1版本", "我知道了"}),
      form_case<Faces>("FaceDetect", {528, 243},
                       {"人脸检测", "选择文件夹", "开始识别", "选择文件夹", "复制文件（保留源文件）", "输入文件夹：",
                        "移动文件（删除源文件）", "输出文件夹："}),
      form_case<Progress>("Progress", {400, 116}, {"进度"}),
  };
}

TEST(SmallFormsNames, UnnamedTopGetsTheFormNameAndANamedOneKeepsItsOwnExceptTheToast) {
  for (const FormCase& c : all_forms()) {
    SCOPED_TRACE(c.form);
    QWidget* top = nullptr;
    // An empty name stands for an unnamed top. The form stays alive to the end of the loop body,
    // although `top` is pointed at the second form further down.
    auto unnamed = c.build({}, &top);
    EXPECT_EQ(top->objectName().toStdString(), c.form);
    EXPECT_EQ(top->size(), c.size);
    // A size, not a limit: the form fixes nothing.
    EXPECT_EQ(top->minimumSize(), QSize(0, 0));
    EXPECT_EQ(top->maximumSize(), QSize(kMaxWidth, kMaxWidth));

    auto named = c.build("myDialog", &top);
    // The toast sets its object name unconditionally, while the other forms do so only for an
    // unnamed top. Code that finds a toast by a name of its own has to set that name after
    // setupUi.
    const std::string want = QString(c.form) == "NotifyForm" ? "NotifyForm" : "myDialog";
    EXPECT_EQ(top->objectName().toStdString(), want);
  }
}

TEST(SmallFormsTexts, EachFormAsksForItsTextsInOrderInItsOwnContext) {
  for (const FormCase& c : all_forms()) {
    SCOPED_TRACE(c.form);
    // The second name shows that the translation context is fixed by the form and does not follow
    // the object name, which would otherwise lose the translations of every renamed dialog.
    for (const QString& top_name : {QString(), QString("someOtherName")}) {
      RecordingTranslator translator;
      QCoreApplication::processEvents();  // Qt's own lookups on a new translator
      translator.clear();
      QWidget* top = nullptr;
      // Built after the log was cleared, so everything recorded from here on comes from setupUi.
      auto built = c.build(top_name, &top);
      QStringList sources;
      for (const TranslatedText& t : translator.texts()) {
        EXPECT_EQ(t.context.toStdString(), c.form) << t.source.toStdString();
        EXPECT_TRUE(t.disambiguation.isEmpty());
        // Empty texts are set directly and never reach the translator.
        EXPECT_FALSE(t.source.isEmpty());
        sources << t.source;
      }
      EXPECT_EQ(sources, c.texts);

      // A second pass asks for the same texts again, and only those.
      translator.clear();
      // The widgets exist already, so this pass shows that retranslateUi by itself asks for the
      // complete list and that setupUi adds no text of its own on top of it.
      c.retranslate(built.get());
      EXPECT_EQ(translator.sources(), c.texts);
    }
  }
}

TEST(SmallFormsTexts, TranslationsReachTheWidgets) {
  // A translator that answers every lookup shows where each text lands.
  class Bracketing : public QTranslator {
   public:
    // A QTranslator with nothing loaded calls itself empty, and installTranslator then returns
    // false without announcing a language change. This one answers from code, so it has to say
    // that it is not empty.
    bool isEmpty() const override { return false; }
    QString translate(const char*, const char* source, const char*, int) const override {
      return "[" + QString::fromUtf8(source) + "]";
    }
  } bracketing;
  QCoreApplication::installTranslator(&bracketing);
  {
    Faces f;
    EXPECT_EQ(f.top->windowTitle(), "[人脸检测]");
    EXPECT_EQ(f.ui.copy_radio->text(), "[复制文件（保留源文件）]");
    // An empty string rather than "[]" proves that the text did not pass through the translator.
    // The same holds for the close button and the toast's title below.
    EXPECT_EQ(f.ui.label->text(), "");
    About a;
    EXPECT_EQ(a.ui.version->text(), "[版本号 V2.1.1]");
    EXPECT_EQ(a.ui.pushButton->text(), "");
    Failed e;
    EXPECT_EQ(e.ui.lineEdit->placeholderText(), "[请输入文件名搜索]");
    Toast t;
    EXPECT_EQ(t.ui.buttonView->text(), "[查 看]");
    EXPECT_EQ(t.ui.labelTitle->text(), "");
  }
  // The inner block has destroyed the forms by now, so none of them is alive to receive the
  // language change that removing the translator sends out.
  QCoreApplication::removeTranslator(&bracketing);
}

TEST(SmallFormsTexts, ReleaseNotesAreOneLineThenQtsEmptyParagraph) {
  Offer f;
  const QTextDocument* doc = f.ui.textEdit->document();
  // Plain text puts a newline between blocks, so the empty second paragraph shows up as nothing
  // but the trailing newline.
  EXPECT_EQ(doc->toPlainText(), "新版本特性：\n");
  ASSERT_EQ(doc->blockCount(), 2);
  const QTextBlock first = doc->firstBlock();
  EXPECT_EQ(first.text(), "新版本特性：");
  // The font comes from the span, so it belongs to the first run of text inside the block. The
  // second block holds no run at all, which is why its size is read from the block's own character
  // format below.
  const QTextCharFormat first_format = first.begin().fragment().charFormat();
  EXPECT_EQ(first_format.fontFamilies().toStringList(), QStringList{"SimSun"});
  EXPECT_DOUBLE_EQ(first_format.fontPointSize(), 14.0);
  const QTextBlock second = first.next();
  EXPECT_TRUE(second.text().isEmpty());
  EXPECT_DOUBLE_EQ(second.charFormat().fontPointSize(), 8.76522);
  EXPECT_TRUE(f.ui.textEdit->isReadOnly());
}

// Each form is filled the way a dialog would fill it and then translated again. What the form
// writes itself goes back to its first state, so a dialog that shows a real version, title or
// message has to set it again after every retranslateUi.
TEST(SmallFormsTexts, SecondPassRestoresPlaceholdersAndEmptiesInputs) {
  About about;
  about.ui.version->setText("版本号 V9.9.9");
  about.retranslate();
  EXPECT_EQ(about.ui.version->text(), "版本号 V2.1.1");
  EXPECT_FALSE(about.ui.pushButton->icon().isNull()) << "the empty text keeps the icon";
  EXPECT_FALSE(about.ui.label->pixmap().isNull()) << "the empty text keeps the logo";

  Offer offer;
  offer.ui.version->setText("Windows客户端 V3.0.0版本");
  offer.ui.textEdit->setPlainText("修复若干问题");
  offer.retranslate();
  EXPECT_EQ(offer.ui.version->text(), "Windows客户端 V2.1.1版本");
  EXPECT_EQ(offer.ui.textEdit->toPlainText(), "新版本特性：\n");

  Latest latest;
  latest.ui.version->setText("Windows客户端 V2.2.18版本");
  latest.retranslate();
  EXPECT_EQ(latest.ui.version->text(), "Windows客户端 V2.1.1版本");
  EXPECT_FALSE(latest.ui.pushButton->icon().isNull());
  EXPECT_FALSE(latest.ui.label->pixmap().isNull());

  Faces faces;
  faces.ui.label->setText("已找到 3 张");
  faces.ui.input_lineEdit->setText("/tmp/in");
  // The pass empties the message label but leaves the two folder fields alone. The search field of
  // the failed pictures form, tested next, is cleared instead, so a typed search is lost on a
  // language change.
  faces.retranslate();
  EXPECT_EQ(faces.ui.label->text(), "");
  EXPECT_EQ(faces.ui.input_lineEdit->text(), "/tmp/in") << "the folders are the user's";

  Failed failed;
  failed.top->setWindowTitle("D:");
  failed.ui.lineEdit->setText("cat.jpg");
  failed.retranslate();
  EXPECT_EQ(failed.ui.lineEdit->text(), "");
  EXPECT_EQ(failed.top->windowTitle(), "Form");

  Camera camera;
  camera.ui.label->setText("摄像头未打开");
  camera.top->setWindowTitle("摄像头搜图");
  camera.retranslate();
  EXPECT_EQ(camera.ui.label->text(), "");
  EXPECT_EQ(camera.top->windowTitle(), "Dialog");

  Progress progress;
  // The range and the value are no texts, so a running operation at 3 of 7 has to survive the pass
  // while the window title falls back to the form's own.
  progress.ui.progressBar->setRange(0, 7);
  progress.ui.progressBar->setValue(3);
  progress.top->setWindowTitle("删除图库");
  progress.retranslate();
  EXPECT_EQ(progress.top->windowTitle(), "进度");
  EXPECT_EQ(progress.ui.progressBar->value(), 3);
  EXPECT_EQ(progress.ui.progressBar->maximum(), 7);
  EXPECT_EQ(progress.ui.progressBar->geometry(), QRect(70, 40, 271, 23));
}

// The toast differs from the forms above: its two labels are not written by retranslateUi, so a
// message on display survives a language change while the window title and the button text are
// renewed.
TEST(SmallFormsTexts, SecondPassLeavesTheToastsFilledLabels) {
  Toast t;
  t.ui.labelTitle->setText("扫描完成");
  t.ui.labelContent->setText("图库 D:/图片 已入库 120 张");
  t.top->setWindowTitle("x");
  t.retranslate();
  EXPECT_EQ(t.ui.labelTitle->text(), "扫描完成");
  EXPECT_EQ(t.ui.labelContent->text(), "图库 D:/图片 已入库 120 张");
  EXPECT_EQ(t.top->windowTitle(), "消息提示");
  EXPECT_EQ(t.ui.buttonView->text(), "查 看");
}

// ---------------------------------------------------------------- the close cross

TEST(SmallFormsToast, CloseCrossIsTheSymbolLetterOrTheBundlesCross) {
  // A second retranslateUi could put the letter back where the picture was chosen, so the same
  // checks run on a fresh toast and on one that was translated twice.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after setupUi" : "after a second retranslateUi");
    Toast t;
    if (pass == 1) t.retranslate();
    QPushButton* close = t.ui.buttonClose;
    EXPECT_EQ(close->objectName(), "buttonClose");
    EXPECT_EQ(close->minimumSize(), QSize(26, 26));
    EXPECT_EQ(close->maximumSize(), QSize(26, 26));
    // The sheet draws the button in webdings, where the letter "r" is a cross. Without that family
    // the user would see a plain r, so the form is expected to clear the text and show the bundled
    // icon; the test follows whichever case the machine offers.
    if (pixorant::NotifyForm::cross_family_installed()) {
      EXPECT_EQ(close->text(), "r");
      EXPECT_TRUE(close->icon().isNull());
    } else {
      EXPECT_EQ(close->text(), "");
      ASSERT_FALSE(close->icon().isNull());
      const QImage want(kClose);
      // The icon is asked for at the picture's own size to avoid scaling, and both sides are
      // brought to one format because images of different formats do not compare equal.
      EXPECT_EQ(close->icon().pixmap(want.size()).toImage().convertToFormat(QImage::Format_ARGB32),
                want.convertToFormat(QImage::Format_ARGB32));
    }
  }
}

// ---------------------------------------------------------------- connections

// True when `button`'s clicked signal had any receiver (the connections are dropped).
bool had_click_receivers(QPushButton* button) {
  // With no receiver and no slot given, disconnect removes every connection of the signal and
  // returns true if there was one. The button is dead afterwards and a second call returns false,
  // so real clicks have to be tested before this is called.
  return QObject::disconnect(button, &QAbstractButton::clicked, nullptr, nullptr);
}

TEST(SmallFormsBehaviour, CloseButtonsCloseTheirTopWidget) {
  struct Case {
    const char* name;
    // Yields the owner of the form together with its top widget and the button to press. The two
    // raw pointers are valid only while the owner is held.
    std::function<std::pair<std::shared_ptr<void>, std::pair<QWidget*, QPushButton*>>()> make;
  };
  // `pick` is a plain function pointer, so the lambdas passed for it must not capture anything.
  // The form's type is deduced from the shared pointer, and the owner is then reduced to void so
  // that all cases share one type.
  auto with = [](auto built, QPushButton* (*pick)(decltype(*built)&)) {
    QPushButton* b = pick(*built);
    QWidget* top = built->top.get();
    return std::make_pair(std::static_pointer_cast<void>(built), std::make_pair(top, b));
  };
  const std::vector<Case> cases = {
      {"About pushButton", [&] { return with(std::make_shared<About>(), [](About& f) { return f.ui.pushButton; }); }},
      {"Update_download pushButton",
       [&] { return with(std::make_shared<Offer>(), [](Offer& f) { return f.ui.pushButton; }); }},
      {"Update pushButton", [&] { return with(std::make_shared<Latest>(), [](Latest& f) { return f.ui.pushButton; }); }},
      {"Update pushButton_2",
       [&] { return with(std::make_shared<Latest>(), [](Latest& f) { return f.ui.pushButton_2; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `keep` looks idle but holds the form alive; without it the widget and the button would be
    // gone before the click.
    auto [keep, parts] = c.make();
    auto [top, button] = parts;
    top->show();
    // Without a window that is really on screen the last check would pass for nothing, since a
    // dialog that was never shown is not visible either.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(top));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(top->isVisible());
  }
}

TEST(SmallFormsBehaviour, OtherButtonsWaitForTheirDialog) {
  Offer offer;
  offer.show();
  // The click comes before had_click_receivers, which cuts the connections. The dialog staying
  // open shows that the form gives this button no action and leaves the download to its user.
  QTest::mouseClick(offer.ui.update, Qt::LeftButton);
  EXPECT_TRUE(offer.top->isVisible());
  EXPECT_EQ(offer.ui.horizontalLayout_5->count(), 3);
  EXPECT_EQ(offer.ui.horizontalLayout_5->itemAt(1)->widget(), offer.ui.update);
  EXPECT_FALSE(had_click_receivers(offer.ui.update));
  EXPECT_TRUE(had_click_receivers(offer.ui.pushButton)) << "the close connection is the form's";

  Toast toast;
  Camera camera;
  Failed failed;
  Faces faces;
  // These buttons do nothing until a dialog connects them. Note that the toast's close button is
  // among them: unlike the close buttons of About and the update forms, it does not close its
  // window by itself.
  for (QPushButton* b : {toast.ui.buttonClose, toast.ui.buttonView, camera.ui.open_camera_button,
                         camera.ui.searc_button, failed.ui.re_identify, failed.ui.search, failed.ui.back,
                         faces.ui.input_button, faces.ui.output_button, faces.ui.start_button}) {
    EXPECT_FALSE(had_click_receivers(b)) << b->objectName().toStdString();
  }
}

TEST(SmallFormsBehaviour, CopyAndMoveStartUncheckedAndExcludeEachOther) {
  Faces f;
  // Radio buttons with the same parent exclude each other by Qt's default, so both must stay
  // children of one frame. Since neither is checked at first, a dialog can be started with no
  // choice made.
  f.show();
  EXPECT_FALSE(f.ui.copy_radio->isChecked());
  EXPECT_FALSE(f.ui.move_radio->isChecked());
  QTest::mouseClick(f.ui.copy_radio, Qt::LeftButton);
  EXPECT_TRUE(f.ui.copy_radio->isChecked());
  EXPECT_FALSE(f.ui.move_radio->isChecked());
  QTest::mouseClick(f.ui.move_radio, Qt::LeftButton);
  EXPECT_FALSE(f.ui.copy_radio->isChecked());
  EXPECT_TRUE(f.ui.move_radio->isChecked());
}

TEST(SmallFormsBehaviour, FaceToolBarDrawsNoTextAtAnyValue) {
  Faces f;
  f.show();
  QProgressBar* bar = f.ui.progressBar;
  // The same bar with its text shown differs; without text every value looks bare.
  QProgressBar with_text;
  with_text.resize(bar->size());
  for (int value : {0, 37, 100}) {
    SCOPED_TRACE(value);
    bar->setValue(value);
    EXPECT_FALSE(bar->isTextVisible());
    // A fresh bar with the same size and value and its text switched off is the reference. Equal
    // pictures rule out a text drawn in any other way, which the property check alone would not
    // notice.
    QProgressBar bare;
    bare.setTextVisible(false);
    bare.resize(bar->size());
    bare.setValue(value);
    EXPECT_EQ(grab_image(*bar), grab_image(bare));
    with_text.setValue(value);
    EXPECT_NE(grab_image(with_text), grab_image(bare)) << "the comparison would see a text";
  }
}

TEST(SmallFormsBehaviour, FocusFollowsTheOrderOfCreation) {
  auto chain = [](QWidget* top) {
    QStringList names;
    // The focus chain is a ring, so the walk ends when it comes back to the top widget. Widgets
    // that Tab skips, unnamed ones and Qt's internal children, whose names start with qt_, are
    // left out.
    for (QWidget* w = top->nextInFocusChain(); w && w != top; w = w->nextInFocusChain())
      if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty() && !w->objectName().startsWith("qt_"))
        names << w->objectName();
    return names.join(" ").toStdString();
  };
  Toast toast;
  EXPECT_EQ(chain(toast.top.get()), "buttonClose buttonView");
  Camera camera;
  EXPECT_EQ(chain(camera.top.get()), "open_camera_button searc_button");
  Failed failed;
  EXPECT_EQ(chain(failed.top.get()), "re_identify lineEdit search back tableWidget");
  Faces faces;
  // The input folder's line edit comes last although it stands in the first row, because the chain
  // follows creation and not position. Creating the widgets in another order would change how Tab
  // moves.
  EXPECT_EQ(chain(faces.top.get()),
            "input_button output_lineEdit start_button output_button copy_radio move_radio input_lineEdit");
}

// ---------------------------------------------------------------- geometry

// Where `w` sits inside `ancestor`.
QRect rect_in(QWidget* w, QWidget* ancestor) { return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size()); }

// The form's own size and two larger ones. For the toast, 300 x 200 gives 300 x 200, 600 x 400 and
// 1200 x 600.
std::vector<QSize> sizes_from(QSize form) { return {form, form + QSize(300, 200), form + QSize(900, 400)}; }

TEST(SmallFormsGeometry, ToastBarsAndButtons) {
  Toast t;
  t.show();
  // The value of -1 marks that no size has been measured yet; from the second size on, the heights
  // must equal those of the pass before.
  int title_height = -1, bottom_height = -1;
  for (QSize size : sizes_from({300, 200})) {
    SCOPED_TRACE(QString("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
    t.resize(size);
    auto& u = t.ui;
    const QRect close = u.buttonClose->geometry();
    EXPECT_EQ(close.size(), QSize(26, 26));
    // QRect::right() is the last pixel inside the rectangle, x + width - 1, hence the 1 taken off
    // here and in the other edge checks.
    EXPECT_EQ(close.right(), u.widgetTitle->width() - 1) << "at the right end of the title bar";
    EXPECT_GE(u.widgetTitle->height(), 26);
    EXPECT_EQ(u.labelTitle->x(), 10);
    EXPECT_EQ(u.widgetTitle->width(), size.width());

    const QRect view = u.buttonView->geometry();
    EXPECT_GE(view.width(), 75);
    EXPECT_GE(view.height(), 25);
    EXPECT_EQ(u.widgetBottom->width() - view.right() - 1, 5);
    EXPECT_EQ(view.top(), 5);
    EXPECT_EQ(u.widgetBottom->height() - view.bottom() - 1, 5);
    EXPECT_EQ(u.widgetBottom->geometry().bottom(), size.height() - 1);

    // Only the message grows.
    if (title_height >= 0) {
      EXPECT_EQ(u.widgetTitle->height(), title_height);
      EXPECT_EQ(u.widgetBottom->height(), bottom_height);
    }
    title_height = u.widgetTitle->height();
    bottom_height = u.widgetBottom->height();
    // What is left after the two bars and the two gaps of 6 between the three rows. Any other
    // widget or margin in the column would break this sum.
    EXPECT_EQ(u.labelContent->height(), size.height() - title_height - bottom_height - 2 * 6);
  }
}

TEST(SmallFormsGeometry, ToastLongMessageWrapsInsideThePanel) {
  Toast t;
  t.ui.labelContent->setText(QString("图库扫描已完成，新入库的图片可以搜索了。").repeated(6));
  t.show();
  t.resize({300, 200});
  // A label that wraps does not force its window wider, so the long message has to grow downwards.
  // The last check asks for more than two lines of text at this width, which proves that the
  // message did need wrapping.
  EXPECT_EQ(t.top->width(), 300);
  EXPECT_EQ(t.ui.labelContent->width(), 300);
  EXPECT_GT(t.ui.labelContent->heightForWidth(300), t.ui.labelContent->fontMetrics().height() * 2);
}

TEST(SmallFormsGeometry, AboutHeaderLogoAndFooter) {
  About f;
  f.show();
  for (QSize size : sizes_from({428, 315})) {
    SCOPED_TRACE(QString("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
    f.resize(size);
    auto& u = f.ui;
    // Positions count from inside each panel's frame line.
    QWidget* strip = u.frame_4;
    EXPECT_LE(strip->height(), 50);
    EXPECT_EQ(rect_in(u.label_3, strip).x() - strip->contentsRect().x(), 184);
    EXPECT_EQ(rect_in(u.pushButton, strip).right(), strip->contentsRect().right());
    EXPECT_EQ(u.label->size(), QSize(100, 100)) << "stretched into its largest size";
    const int above_logo = rect_in(u.label, u.frame_3).y() - u.frame_3->contentsRect().y();
    const int below_footer = u.frame_6->contentsRect().bottom() - rect_in(u.label_4, u.frame_6).bottom();
    // At the form's own size the rows are as tight as their margins, so 16 and 30 show exactly. In
    // larger windows the frames share the extra height and the distances can only grow.
    if (size == QSize(428, 315)) {
      EXPECT_EQ(above_logo, 16);
      EXPECT_EQ(below_footer, 30);
    } else {
      // Taller rows centre their contents; the margins stay the least space.
      EXPECT_GE(above_logo, 16);
      EXPECT_GE(below_footer, 30);
    }
    // Centred between their spacers, within a pixel.
    for (QWidget* w : {static_cast<QWidget*>(u.label), static_cast<QWidget*>(u.version),
                       static_cast<QWidget*>(u.label_4)}) {
      const QRect r = w->geometry();
      const int parent_width = w->parentWidget()->width();
      // Compares the free space on the left with that on the right. One pixel of difference is
      // allowed because an odd remainder cannot be split evenly between two spacers.
      EXPECT_LE(std::abs(r.left() - (parent_width - r.right() - 1)), 1) << w->objectName().toStdString();
    }
  }
}

TEST(SmallFormsGeometry, UpdateFormsLogoAndStrip) {
  Offer offer;
  Latest latest;
  offer.show();
  latest.show();
  for (int grow : {0, 200}) {
    offer.resize(QSize(409, 445) + QSize(grow, grow));
    latest.resize(QSize(428, 315) + QSize(grow, grow));
    // Both forms use the same member names for strip, close button and logo, so one loop checks
    // them; the window's object name in the trace tells which form failed.
    for (auto [strip, close, logo] : {std::tuple{offer.ui.frame_4, offer.ui.pushButton, offer.ui.label},
                                      std::tuple{latest.ui.frame_4, latest.ui.pushButton, latest.ui.label}}) {
      SCOPED_TRACE(strip->window()->objectName().toStdString());
      EXPECT_LE(strip->height(), 28);
      EXPECT_EQ(rect_in(close, strip).right(), strip->contentsRect().right());
      EXPECT_LE(logo->width(), 100);
      EXPECT_LE(logo->height(), 100);
      EXPECT_TRUE(logo->hasScaledContents());
    }
    // The body takes three shares of the height for the header's one, as far as the
    // header's contents allow.
    EXPECT_GE(offer.ui.frame_8->height(), offer.ui.frame_2->height());
    EXPECT_GE(offer.ui.bottom_frame->height(), 40);
    EXPECT_GE(offer.ui.update->height(), 35);
  }
}

TEST(SmallFormsGeometry, FailedPicturesFramesShareGrowthOneTwentyOne) {
  Failed f;
  f.show();
  auto heights = [&] {
    return std::array<int, 3>{f.ui.frame_2->height(), f.ui.table_frame->height(), f.ui.page_turn_frame->height()};
  };
  std::array<int, 3> before{};
  bool first = true;
  // At the form's size the top row keeps its minimum height; from there on the three
  // frames grow by their stretch factors.
  for (QSize size : {QSize(943, 635), QSize(1243, 1320), QSize(1243, 1760)}) {
    SCOPED_TRACE(QString("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
    f.resize(size);
    auto& u = f.ui;
    for (QWidget* w : {static_cast<QWidget*>(u.frame_2), static_cast<QWidget*>(u.table_frame),
                       static_cast<QWidget*>(u.page_turn_frame)}) {
      EXPECT_GE(w->height(), w->minimumSizeHint().height()) << w->objectName().toStdString();
      // The left margin is taken twice, which counts on the style giving equal margins on both
      // sides.
      EXPECT_EQ(w->width(), u.frame->contentsRect().width() - 2 * u.verticalLayout_2->contentsMargins().left());
    }
    EXPECT_LE(u.lineEdit->width(), 200);
    // A frame's layout works inside its border line, so the first button starts at the margin plus
    // the frame width. The right end mirrors this.
    EXPECT_EQ(u.re_identify->x(), u.horizontalLayout->contentsMargins().left() + u.frame_2->frameWidth());
    EXPECT_EQ(u.back->geometry().right(),
              u.frame_2->width() - 1 - u.horizontalLayout->contentsMargins().right() - u.frame_2->frameWidth());
    EXPECT_LT(u.lineEdit->x(), u.search->x());
    EXPECT_LT(u.search->x(), u.back->x());
    const auto now = heights();
    // Only the step from 1320 to 1760 is measured. Both sizes are past the point where the top row
    // sits at its minimum height, so margins and gaps stay the same and the whole 440 goes to the
    // three frames.
    if (!first && size.height() > 1320) {
      const int top_growth = now[0] - before[0], table_growth = now[1] - before[1],
                bar_growth = now[2] - before[2];
      const int total = top_growth + table_growth + bar_growth;
      EXPECT_EQ(total, 440);
      // 440 over 22 shares is 20 pixels each: 20 for the top row, 400 for the table and 20 for the
      // page bar, give or take one for rounding.
      EXPECT_NEAR(top_growth, total / 22.0, 1.0);
      EXPECT_NEAR(table_growth, total * 20 / 22.0, 1.0);
      EXPECT_NEAR(bar_growth, total / 22.0, 1.0);
    }
    before = now;
    first = false;
  }
}

TEST(SmallFormsGeometry, FaceToolCells) {
  Faces f;
  f.show();
  for (QSize size : sizes_from({528, 243})) {
    SCOPED_TRACE(QString("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
    f.resize(size);
    auto& u = f.ui;
    auto g = [](QWidget* w) { return w->geometry(); };
    // Rows from the top.
    EXPECT_LT(g(u.label_2).top(), g(u.label_3).top());
    // Strict comparisons between a bottom and the next top show that the rows do not overlap, not
    // merely that they come in the right order.
    EXPECT_LT(g(u.label_3).bottom(), g(u.copy_radio).top());
    EXPECT_LT(g(u.copy_radio).bottom(), g(u.start_button).top());
    EXPECT_LT(g(u.start_button).bottom(), g(u.progressBar).top());
    EXPECT_LT(g(u.progressBar).bottom(), g(u.label).top());
    EXPECT_EQ(g(u.copy_radio).center().y(), g(u.move_radio).center().y());
    EXPECT_EQ(g(u.input_lineEdit).center().y(), g(u.input_button).center().y());
    // Columns: caption, two for the line edits, one for the buttons.
    EXPECT_EQ(g(u.label_2).left(), g(u.copy_radio).left());
    EXPECT_EQ(g(u.input_lineEdit).left(), g(u.output_lineEdit).left());
    EXPECT_EQ(g(u.input_lineEdit).right(), g(u.output_lineEdit).right());
    EXPECT_LT(g(u.label_2).right(), g(u.input_lineEdit).left());
    EXPECT_LT(g(u.input_lineEdit).right(), g(u.input_button).left());
    // The second radio button begins in column 2 while the line edits cover columns 1 and 2, so
    // its left edge must fall inside them. It runs on through column 3 and ends flush with the
    // folder buttons.
    EXPECT_GT(g(u.move_radio).left(), g(u.input_lineEdit).left());
    EXPECT_LT(g(u.move_radio).left(), g(u.input_lineEdit).right());
    EXPECT_EQ(g(u.move_radio).right(), g(u.input_button).right());
    for (QWidget* w : {static_cast<QWidget*>(u.start_button), static_cast<QWidget*>(u.progressBar),
                       static_cast<QWidget*>(u.label)}) {
      EXPECT_EQ(g(w).left(), g(u.label_2).left()) << w->objectName().toStdString();
      EXPECT_EQ(g(w).right(), g(u.input_button).right()) << w->objectName().toStdString();
    }
  }
}

TEST(SmallFormsGeometry, CameraPictureAreaAboveTheButtons) {
  Camera f;
  f.show();
  for (QSize size : sizes_from({400, 342})) {
    f.resize(size);
    auto& u = f.ui;
    EXPECT_LT(u.label->geometry().bottom(), u.open_camera_button->y());
    EXPECT_EQ(u.open_camera_button->y(), u.searc_button->y());
    EXPECT_LT(u.open_camera_button->x(), u.searc_button->x());
    EXPECT_EQ(u.label->x(), u.open_camera_button->x());
    EXPECT_EQ(u.label->geometry().right(), u.searc_button->geometry().right());
    // The button row keeps its natural height at each size, so all additional height goes to the
    // picture area.
    EXPECT_EQ(u.open_camera_button->height(), u.open_camera_button->sizeHint().height());
  }
}

// ---------------------------------------------------------------- pixels

bool near(QColor got, QColor want, int tolerance = 2) {
  // Each channel may be off by the tolerance on its own, and alpha is not looked at. The default
  // of 2 absorbs rounding in the painting; with 40, anything whose channels are all 215 or more
  // counts as white.
  return std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
         std::abs(got.blue() - want.blue()) <= tolerance;
}

std::string rgb(QColor c) { return QString("rgb(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue()).toStdString(); }

TEST(SmallFormsPixels, ToastTitleBarLineAndCross) {
  Toast t;
  t.show();
  const QImage img = grab_image(*t.top);
  auto& u = t.ui;
  const QColor green(76, 169, 106);
  const int title_y = u.widgetTitle->height() / 2;
  // The title is empty in this test, so no letters can lie under the samples. At a width of 300
  // the close button starts at x = 274, which keeps the last sample at 250 on the bare bar.
  for (int x : {2, 150, 250}) EXPECT_TRUE(near(img.pixelColor(x, title_y), green)) << x << " " << rgb(img.pixelColor(x, title_y));
  const int line_y = u.widgetBottom->y();
  for (int dy : {0, 1}) {
    // x = 40 lies well left of the view button, which is held at the right end. Rows 0 and 1 must
    // show the border colour and row 3 must not, which pins the 2 pixel width from the sheet.
    const QColor c = img.pixelColor(40, line_y + dy);
    EXPECT_TRUE(near(c, QColor(185, 218, 201))) << "line row " << dy << ": " << rgb(c);
  }
  EXPECT_FALSE(near(img.pixelColor(40, line_y + 3), QColor(185, 218, 201))) << "the line is 2 pixels";
  // The cross: its centre is white, the button's corners show the bar.
  const QRect close = rect_in(u.buttonClose, t.top.get());
  EXPECT_EQ(img.pixelColor(close.center()), QColor(255, 255, 255)) << rgb(img.pixelColor(close.center()));
  EXPECT_TRUE(near(img.pixelColor(close.topLeft() + QPoint(1, 1)), green));
  // The view button is filled green, with white text somewhere on it.
  const QRect view = rect_in(u.buttonView, t.top.get());
  // Four pixels in and at half height, the sample is past the border and away from the rounded
  // corners, yet still left of the centred text.
  EXPECT_TRUE(near(img.pixelColor(view.left() + 4, view.center().y()), green));
  bool white_text = false;
  for (int x = view.left(); x <= view.right(); ++x)
    for (int y = view.top(); y <= view.bottom(); ++y) white_text |= near(img.pixelColor(x, y), Qt::white, 40);
  EXPECT_TRUE(white_text);
}

TEST(SmallFormsPixels, AboutHeaderAndBody) {
  About f;
  f.show();
  const QImage img = grab_image(*f.top);
  auto& u = f.ui;
  const QRect strip = rect_in(u.frame_4, f.top.get());
  // 100 pixels in is still within the fixed 184 pixel spacer, so the sample meets the strip's
  // ground and not the title.
  const QColor header = img.pixelColor(strip.left() + 100, strip.center().y());
  EXPECT_TRUE(near(header, QColor(33, 37, 43))) << rgb(header);
  const QRect version_row = rect_in(u.frame_5, f.top.get());
  // The version text is centred in its row, so a sample near the left end shows the colour that
  // the row takes over from frame_2.
  const QColor body = img.pixelColor(version_row.left() + 10, version_row.center().y());
  EXPECT_TRUE(near(body, QColor(44, 49, 58))) << rgb(body);
  // The close button's cross on the header.
  const QRect close = rect_in(u.pushButton, f.top.get());
  EXPECT_EQ(img.pixelColor(close.center()), QColor(255, 255, 255)) << rgb(img.pixelColor(close.center()));
}

TEST(SmallFormsPixels, NewVersionBodyIsWhiteAndTheButtonPurple) {
  Offer f;
  f.show();
  const QImage img = grab_image(*f.top);
  auto& u = f.ui;
  const QRect notes = rect_in(u.textEdit, f.top.get());
  // The notes begin at the top left and are one short line, so the opposite corner is free of
  // text.
  const QColor body = img.pixelColor(notes.right() - 10, notes.bottom() - 10);
  EXPECT_TRUE(near(body, Qt::white)) << rgb(body);
  // Under the window's own style the button's face is a shading of its purple ground.
  const QRect button = rect_in(u.update, f.top.get());
  const QColor face = img.pixelColor(button.left() + 10, button.center().y());
  // The style may lighten or darken the purple, so the test asks for the order of the channels in
  // rgb(170, 0, 255), green below red below blue, and a strong blue instead of an exact colour.
  EXPECT_TRUE(face.green() < face.red() && face.red() < face.blue() && face.blue() > 240) << rgb(face);
  // A style that paints a flat face shows the ground itself.
  std::unique_ptr<QStyle> flat(QStyleFactory::create("Windows"));
  ASSERT_NE(flat, nullptr);
  u.update->setStyle(flat.get());
  const QImage flat_img = grab_image(*u.update);
  const QColor flat_face = flat_img.pixelColor(6, flat_img.height() / 2);
  EXPECT_EQ(flat_face, QColor(170, 0, 255)) << rgb(flat_face);
  // Takes the borrowed style off the button before `flat` is destroyed; otherwise the button would
  // still point to it while the form is being torn down.
  u.update->setStyle(nullptr);
  const QRect strip = rect_in(u.frame_4, f.top.get());
  // This reads the picture taken at the start. Unlike About's, this strip has no sheet of its own,
  // so the body colour of frame_2 has to show through.
  EXPECT_TRUE(near(img.pixelColor(strip.left() + 60, strip.center().y()), QColor(44, 49, 58)));
}

}  // namespace
