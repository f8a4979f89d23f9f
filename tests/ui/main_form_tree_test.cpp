// The main window form's widget tree against the table of every widget, layout and
// spacer it must build: class, parent, place, sizes, policy, frame, cursor, own style
// sheet, icon, font and the other settings each widget carries.
#include <QAbstractButton>
#include <QBoxLayout>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMetaEnum>
#include <QMetaProperty>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/main_form_support.h"
#include "ui/ui_test_support.h"
#include "ui/widgets/switch_button.h"

using namespace pixorant::uitest;

namespace {

// Compares the live form with two tables, one of widgets and one of layouts. Each row carries a
// function that fetches its object from the Ui_MainWindow, so a test walks the rows, turns the
// live object's state into the table's own notation with helpers such as place_of and policy_text,
// and compares. What a widget row leaves out is compared with a newly made widget of the same
// class, so a setting nobody listed fails as well. Row order matters: cursors are worked out from
// the parent's earlier row, and siblings must have been created in table order.
constexpr int N = kNoLimit;

// One widget of the form. `place` is "<layout>#<index>" in a box layout,
// "<layout>[<index>]@<row>,<column>,<row span>,<column span>" in a grid, optionally
// followed by " align=<flags>"; or "central", "stack#<index>", "tab#<index>", "scroll".
// Unlisted settings must keep the defaults of a new widget of the same class.
struct WidgetRow {
  // Both the name of the Ui_MainWindow member and the object name that the widget must carry; the
  // W macro derives the two from one token.
  const char* name;
  // A plain function pointer rather than a pointer to member, because the members have different
  // types; each one converts to QObject* in the return statement.
  QObject* (*member)(Ui_MainWindow&);
  // Compared with the meta-object's class name, so a class in a namespace is written with it, as
  // in "pixorant::SwitchButton". It is also the key fresh() looks up.
  const char* cls;
  // Object name of the direct parent widget. Where Qt puts a widget of its own in between, that
  // one is named: a tab page sits in "qt_tabwidget_stackedwidget", the contents of a scroll area
  // in "qt_scrollarea_viewport".
  const char* parent;
  const char* place;
  // The defaults of min and max are those of a widget without limits, so a row that leaves them
  // out asserts that no limit was set. One direction can be limited alone: {N, 50} caps the height
  // and leaves the width free.
  QSize min = {0, 0};
  QSize max = {N, N};
  // Null stands for the policy of a new widget of the class, which differs between classes, so the
  // row does not have to spell it out. The two stretch numbers are those of the size policy, not
  // the stretch a box layout keeps for an item.
  const char* policy = nullptr;  // "<horizontal> <vertical> <h stretch> <v stretch>"
  // Null means the class's own frame if the widget is a QFrame, and that the widget is no QFrame
  // otherwise. QLabel, QStackedWidget, QScrollArea and QTextEdit derive from QFrame, so they are
  // compared too.
  const char* frame = nullptr;   // "<shape> <shadow>"
  // Zero could not mean "none" here, since Qt::ArrowCursor has the value 0 and leftBox sets it
  // explicitly.
  int cursor = -1;               // a shape set on the widget itself, or -1
  // Compared character by character, line breaks included: btn_picture's sheet starts with a
  // newline and btn_search's ends with one. The default asserts that the widget has no sheet of
  // its own.
  const char* sheet = "";
  const char* icon = nullptr;    // resource path
  // A default QSize is -1 by -1 and so not valid, which tells "not listed" from a real size; the
  // class's own icon size is then expected.
  QSize icon_size = {};
  // Any subset of the keys may be given. "size=12;bold=1" checks these two and leaves family and
  // italic open, while null asserts that no font was set on the widget.
  const char* font = nullptr;    // "family=<f>;size=<pt>;bold=<0|1>;italic=<0|1>;strategy=<s>"
  // Keys other than "dir" have to be in kCheckedProperties. One that is not there, or that the
  // widget's class lacks, makes the test fail instead of being skipped.
  const char* extras = nullptr;  // "<property>=<value>;..." (enums by key), plus "dir=<direction>"
};

// Builds a row from the member's name: the name as a string, a lambda without captures that
// converts to the function pointer, and then the rest as designated initializers. These must
// follow the order of the fields in WidgetRow, so .min comes before .max and .sheet before .icon.
// Commas inside braces, as in {0, 45}, split the macro arguments, but __VA_ARGS__ joins them again
// unchanged.
#define W(n, ...) WidgetRow{.name = #n, .member = [](Ui_MainWindow& u) -> QObject* { return u.n; }, __VA_ARGS__}

constexpr int HAND = Qt::PointingHandCursor;
constexpr const char* NF = "NoFrame Raised";
constexpr const char* SP = "StyledPanel Raised";
constexpr const char* BASE = "family=Segoe UI;size=10;bold=0;italic=0";
constexpr const char* CARD = "background-color: rgb(33, 37, 43);";
constexpr const char* DARK = "background-color: rgb(40, 44, 52);";
constexpr const char* PURPLE = "background-color: rgb(161, 10, 255);";
constexpr const char* VIOLET = "background-color: rgb(170, 0, 255);";
// AlignLeading and AlignLeft are the same flag, so the three keys come to 1 | 1 | 128 = 129. The
// value is compared, not the spelling.
constexpr const char* LEFT_VCENTER = "alignment=AlignLeading|AlignLeft|AlignVCenter";
constexpr const char* CENTER = "alignment=AlignCenter";
// The two interaction flags combine to 4 | 1 = 5, and the property has to hold exactly this set;
// one more flag on the label would fail.
constexpr const char* NAME_LABEL =
    "alignment=AlignCenter;wordWrap=true;textInteractionFlags=LinksAccessibleByMouse|TextSelectableByMouse";
// Joins adjacent string literals at compile time, so the argument has to be a literal:
// ICON("cil-plus.png") gives ":/icons/images/icons/cil-plus.png".
#define ICON(file) ":/icons/images/icons/" file

// This sheet and the next are compared as whole strings with what the widget returns, so
// indentation and line breaks count as much as the rules do.
const char* const kTabSheet =
    "QTabWidget::tab-bar {\n    alignment: center;\n}\n"
    "QTabBar::tab {\n    background: #21252b;\n    padding: 5px;\n    min-width: 150px;\n}\n"
    "QTabBar::tab:selected {\n    background: rgb(161, 10, 255);\n    border-bottom-color: none;\n}";
const char* const kTipSheet =
    "QPushButton QToolTip {\n    color: #ffffff;\n    background-color: rgba(33, 37, 43, 180);\n"
    "    border: 1px solid rgb(44, 49, 58);\n    background-image: none;\n    background-position: left center;\n"
    "    background-repeat: no-repeat;\n    border: none;\n    border-left: 2px solid rgb(255, 121, 198);\n"
    "    text-align: left;\n    padding-left: 8px;\n    margin: 0px;\n}";

// Creation order: parents before children, siblings in the order they are built.
const std::vector<WidgetRow>& widget_rows() {
  // Built on the first call and kept, so the tests share one table and the returned reference
  // stays valid. A new row has to follow its parent's row, since the cursor check reads the
  // parent's result, and has to stand among its siblings where it is created.
  static const std::vector<WidgetRow> rows = {
      W(styleSheet, .cls = "QWidget", .parent = "MainWindow", .place = "central", .font = BASE),
      W(bgApp, .cls = "QFrame", .parent = "styleSheet", .place = "appMargins#0", .frame = NF),
      // Left column
      W(extraLeftBox, .cls = "QFrame", .parent = "bgApp", .place = "appLayout#0", .min = {0, 0}, .max = {0, N}, .frame = NF),
      W(extraTopBg, .cls = "QFrame", .parent = "extraLeftBox", .place = "extraColumLayout#0", .min = {0, 50}, .max = {N, 50},
        .frame = NF),
      W(extraIcon, .cls = "QFrame", .parent = "extraTopBg", .place = "extraTopLayout[0]@0,0,1,1", .min = {20, 0},
        .max = {20, 20}, .frame = NF),
      W(extraLabel, .cls = "QLabel", .parent = "extraTopBg", .place = "extraTopLayout[1]@0,1,1,1", .min = {150, 0}),
      W(extraCloseColumnBtn, .cls = "QPushButton", .parent = "extraTopBg", .place = "extraTopLayout[2]@0,2,1,1",
        .min = {28, 28}, .max = {28, 28}, .cursor = HAND, .icon = ICON("icon_close.png"), .icon_size = {20, 20}),
      W(extraContent, .cls = "QFrame", .parent = "extraLeftBox", .place = "extraColumLayout#1", .frame = NF),
      W(extraTopMenu, .cls = "QFrame", .parent = "extraContent", .place = "verticalLayout_12#0 align=AlignTop", .frame = NF),
      W(btn_search, .cls = "QPushButton", .parent = "extraTopMenu", .place = "verticalLayout_11#0", .min = {0, 45},
        .policy = "Expanding Fixed 0 0", .cursor = HAND,
        .sheet = "background-image: url(:/icons/images/icons/cil-magnifying-glass.png);\n", .font = BASE,
        .extras = "dir=LeftToRight"),
      W(btn_picture, .cls = "QPushButton", .parent = "extraTopMenu", .place = "verticalLayout_11#1", .min = {0, 45},
        .policy = "Expanding Fixed 0 0", .cursor = HAND,
        .sheet = "\nbackground-image: url(:/icons/images/icons/cil-satelite.png);", .font = BASE,
        .extras = "dir=LeftToRight"),
      W(extraCenter, .cls = "QFrame", .parent = "extraContent", .place = "verticalLayout_12#1", .frame = NF),
      W(textEdit, .cls = "QTextEdit", .parent = "extraCenter", .place = "verticalLayout_10#0", .min = {222, 0},
        .frame = "NoFrame Sunken", .sheet = "background: transparent;", .extras = "readOnly=true;textInteractionFlags=TextSelectableByMouse"),
      W(extraBottom, .cls = "QFrame", .parent = "extraContent", .place = "verticalLayout_12#2", .frame = NF),
      // Title bar
      W(contentBox, .cls = "QFrame", .parent = "bgApp", .place = "appLayout#1", .frame = NF),
      W(contentTopBg, .cls = "QFrame", .parent = "contentBox", .place = "verticalLayout_2#0", .min = {0, 50},
        .max = {N, 50}, .frame = NF),
      W(label_2, .cls = "QLabel", .parent = "contentTopBg", .place = "horizontalLayout#0", .min = {40, 39}, .max = {40, 39},
        .sheet = "background-image: url(:/images/images/images/title_logo.png);"),
      W(leftBox, .cls = "QFrame", .parent = "contentTopBg", .place = "horizontalLayout#1",
        .policy = "Expanding Preferred 0 0", .frame = NF, .cursor = Qt::ArrowCursor),
      W(titleRightInfo, .cls = "QLabel", .parent = "leftBox", .place = "horizontalLayout_3#0", .min = {154, 0},
        .max = {150, 45}, .policy = "Preferred Expanding 0 0",
        .font = "family=\xE5\x8D\x8E\xE6\x96\x87\xE8\xA1\x8C\xE6\xA5\xB7;size=15;bold=1;italic=0",
        .extras = "textFormat=AutoText;alignment=AlignLeading|AlignLeft|AlignVCenter"),
      W(title_button_frame, .cls = "QFrame", .parent = "leftBox", .place = "horizontalLayout_3#1", .min = {0, 40},
        .max = {260, 40}, .frame = SP),
      W(title_search, .cls = "QPushButton", .parent = "title_button_frame", .place = "horizontalLayout_25#0",
        .min = {50, 40}, .max = {50, 40}, .cursor = HAND, .extras = "flat=true"),
      W(title_picture, .cls = "QPushButton", .parent = "title_button_frame", .place = "horizontalLayout_25#1",
        .min = {50, 40}, .max = {50, 40}, .policy = "Minimum Fixed 0 0", .cursor = HAND, .extras = "flat=true"),
      W(title_tool, .cls = "QPushButton", .parent = "title_button_frame", .place = "horizontalLayout_25#2",
        .min = {50, 40}, .max = {50, 40}, .cursor = HAND, .extras = "flat=true"),
      W(titleRightInfo_2, .cls = "QLabel", .parent = "leftBox", .place = "horizontalLayout_3#2", .min = {150, 0},
        .max = {N, 45}, .policy = "Preferred Expanding 0 0", .font = BASE, .extras = LEFT_VCENTER),
      W(rightButtons, .cls = "QFrame", .parent = "contentTopBg", .place = "horizontalLayout#2 align=AlignRight",
        .min = {0, 28}, .frame = NF),
      W(settingsTopBtn, .cls = "QPushButton", .parent = "rightButtons", .place = "horizontalLayout_2#0", .min = {28, 28},
        .max = {28, 28}, .cursor = HAND, .icon = ICON("icon_menu.png"), .icon_size = {20, 20}),
      W(minimizeAppBtn, .cls = "QPushButton", .parent = "rightButtons", .place = "horizontalLayout_2#1", .min = {28, 28},
        .max = {28, 28}, .cursor = HAND, .icon = ICON("icon_minimize.png"), .icon_size = {20, 20}),
      W(maximizeRestoreAppBtn, .cls = "QPushButton", .parent = "rightButtons", .place = "horizontalLayout_2#2",
        .min = {28, 28}, .max = {28, 28}, .cursor = HAND, .icon = ICON("icon_maximize.png"), .icon_size = {20, 20},
        .font = "family=Segoe UI;size=10;bold=0;italic=0;strategy=PreferDefault"),
      W(closeAppBtn, .cls = "QPushButton", .parent = "rightButtons", .place = "horizontalLayout_2#3", .min = {28, 28},
        .max = {28, 28}, .cursor = HAND, .sheet = "QPushButton:hover {background-color: rgb(255, 0, 0);}",
        .icon = ICON("icon_close.png"), .icon_size = {20, 20}),
      W(contentBottom, .cls = "QFrame", .parent = "contentBox", .place = "verticalLayout_2#1", .frame = NF),
      W(content, .cls = "QFrame", .parent = "contentBottom", .place = "verticalLayout_6#0", .frame = NF),
      W(pagesContainer, .cls = "QFrame", .parent = "content", .place = "horizontalLayout_4#0", .frame = NF),
      W(stackedWidget, .cls = "QStackedWidget", .parent = "pagesContainer", .place = "gridLayout_4[0]@0,0,1,1",
        .frame = NF),
      // Search start page
      W(search, .cls = "QWidget", .parent = "stackedWidget", .place = "stack#0"),
      W(frame_14, .cls = "QFrame", .parent = "search", .place = "gridLayout_3[4]@1,1,1,1", .min = {800, 250},
        .max = {800, 250}, .frame = SP, .sheet = CARD),
      W(tabWidget_15, .cls = "QTabWidget", .parent = "frame_14", .place = "verticalLayout_28#0",
        .policy = "Preferred Preferred 0 1", .cursor = HAND, .sheet = kTabSheet,
        .extras = "tabShape=Triangular;elideMode=ElideLeft;documentMode=true;tabsClosable=false;movable=true;"
                  "tabBarAutoHide=true"),
      W(tabWidget_15Page1, .cls = "QWidget", .parent = "qt_tabwidget_stackedwidget", .place = "tab#0"),
      W(frame_11, .cls = "QFrame", .parent = "tabWidget_15Page1", .place = "gridLayout[0]@1,3,1,1", .frame = SP,
        .sheet = DARK),
      W(main_body_button_main, .cls = "QToolButton", .parent = "frame_11", .place = "horizontalLayout_13#0",
        .min = {170, 30}, .max = {250, N}, .cursor = HAND, .sheet = DARK,
        .extras = "dir=LeftToRight;autoRaise=true;popupMode=MenuButtonPopup;toolButtonStyle=ToolButtonIconOnly"),
      W(switch_widget_main, .cls = "pixorant::SwitchButton", .parent = "frame_11", .place = "horizontalLayout_13#1",
        .min = {50, 0}, .max = {50, 25}, .sheet = DARK),
      W(category_range, .cls = "QToolButton", .parent = "tabWidget_15Page1", .place = "gridLayout[1]@1,2,1,1",
        .min = {220, 30}, .max = {250, 30}, .cursor = HAND, .sheet = DARK,
        .extras = "autoRaise=true;popupMode=MenuButtonPopup"),
      W(search_file, .cls = "QPushButton", .parent = "tabWidget_15Page1", .place = "gridLayout[2]@1,5,1,1",
        .min = {250, 30}, .max = {250, 30}, .cursor = HAND, .sheet = PURPLE, .icon = ICON("cil-camera.png")),
      W(frame_16, .cls = "QFrame", .parent = "frame_14", .place = "verticalLayout_28#1",
        .policy = "Preferred Preferred 0 1", .frame = SP),
      W(label_3, .cls = "QLabel", .parent = "frame_16", .place = "horizontalLayout_17#0",
        .policy = "Preferred Preferred 0 0", .frame = "NoFrame Plain", .font = BASE, .extras = CENTER),
      // Results page
      W(show, .cls = "QWidget", .parent = "stackedWidget", .place = "stack#1"),
      W(frame_6, .cls = "QFrame", .parent = "show", .place = "horizontalLayout_8#0", .min = {210, 0}, .max = {210, N},
        .policy = "Preferred Preferred 1 0", .frame = NF, .sheet = CARD),
      W(frame_2, .cls = "QFrame", .parent = "frame_6", .place = "verticalLayout#0", .max = {N, 50},
        .policy = "Preferred Preferred 0 1", .frame = SP),
      W(main_body_button_sub, .cls = "QToolButton", .parent = "frame_2", .place = "horizontalLayout_7#0",
        .min = {120, 0}, .cursor = HAND, .extras = "popupMode=MenuButtonPopup;autoRaise=true"),
      W(switch_widget_sub, .cls = "pixorant::SwitchButton", .parent = "frame_2", .place = "horizontalLayout_7#1",
        .min = {50, 25}, .max = {50, 25}),
      W(image_search_srt_frame, .cls = "QFrame", .parent = "frame_6", .place = "verticalLayout#1",
        .policy = "Preferred Preferred 0 21", .frame = SP, .extras = "toolTipDuration=-3"),
      W(add_images, .cls = "QPushButton", .parent = "frame_6", .place = "verticalLayout#2",
        .policy = "Minimum Fixed 0 1", .cursor = HAND, .sheet = PURPLE, .icon = ICON("cil-plus.png")),
      // A vertical line frame takes Qt's Fixed x Minimum policy of its own.
      W(line, .cls = "QFrame", .parent = "show", .place = "horizontalLayout_8#1", .policy = "Fixed Minimum 0 0",
        .frame = "VLine Raised", .extras = "lineWidth=0"),
      W(frame_8, .cls = "QFrame", .parent = "show", .place = "horizontalLayout_8#2", .policy = "Preferred Preferred 5 0",
        .frame = SP),
      W(frame_page_show_frame, .cls = "QFrame", .parent = "frame_8", .place = "gridLayout_2[0]@2,0,1,1",
        .policy = "Preferred Preferred 0 1", .frame = SP),
      W(search_result_show_frame, .cls = "QFrame", .parent = "frame_8", .place = "gridLayout_2[1]@1,0,1,1",
        .policy = "Preferred Preferred 0 21", .frame = SP),
      W(datetime_show_frame, .cls = "QFrame", .parent = "frame_8", .place = "gridLayout_2[2]@0,0,1,1",
        .policy = "Preferred Preferred 0 1", .frame = SP),
      W(frame_4, .cls = "QFrame", .parent = "frame_8", .place = "gridLayout_2[3]@0,1,3,1", .min = {200, 0},
        .max = {200, N}, .frame = SP, .sheet = CARD),
      W(scrollArea, .cls = "QScrollArea", .parent = "frame_4", .place = "horizontalLayout_9#0", .frame = "NoFrame Sunken",
        .extras = "widgetResizable=true"),
      W(scrollAreaWidgetContents, .cls = "QWidget", .parent = "qt_scrollarea_viewport", .place = "scroll"),
      W(image_show_label_2, .cls = "QLabel", .parent = "scrollAreaWidgetContents", .place = "verticalLayout_4#0",
        .min = {178, 150}, .max = {196, 150}, .extras = CENTER),
      W(image_name_label_2, .cls = "QLabel", .parent = "scrollAreaWidgetContents", .place = "verticalLayout_4#1",
        .min = {0, 50}, .policy = "Preferred Fixed 0 0", .extras = NAME_LABEL),
      W(image_info_label_2, .cls = "QLabel", .parent = "scrollAreaWidgetContents", .place = "verticalLayout_4#2",
        .min = {0, 50}, .max = {N, 50}, .font = "size=12;bold=1",
        .extras = "wordWrap=true;textInteractionFlags=LinksAccessibleByMouse"),
      W(gallery_image_label_2, .cls = "QFrame", .parent = "scrollAreaWidgetContents", .place = "verticalLayout_4#3",
        .frame = SP),
      // Gallery page
      W(picture_tree, .cls = "QWidget", .parent = "stackedWidget", .place = "stack#2"),
      W(frame_17, .cls = "QFrame", .parent = "picture_tree", .place = "horizontalLayout_20#0", .min = {210, 0},
        .max = {210, N}, .policy = "Preferred Preferred 1 0", .frame = NF, .sheet = CARD),
      W(TreeWidget_frame_picture, .cls = "QFrame", .parent = "frame_17", .place = "verticalLayout_32#0",
        .policy = "Preferred Preferred 0 20", .frame = SP),
      W(frame_23, .cls = "QFrame", .parent = "frame_17", .place = "verticalLayout_32#1", .frame = SP, .sheet = VIOLET),
      W(scan_picture, .cls = "QPushButton", .parent = "frame_23", .place = "horizontalLayout_26#0", .min = {0, 30},
        .policy = "Expanding Expanding 0 0", .cursor = HAND, .sheet = kTipSheet, .icon = ICON("cil-magnifying-glass.png")),
      W(frame_3, .cls = "QFrame", .parent = "frame_17", .place = "verticalLayout_32#2", .frame = SP, .sheet = VIOLET),
      W(add_picture_main_body, .cls = "QPushButton", .parent = "frame_3", .place = "horizontalLayout_11#0",
        .min = {0, 30}, .max = {N, 30}, .policy = "Expanding Expanding 0 0", .cursor = HAND,
        .icon = ICON("cil-image-plus.png")),
      W(frame_10, .cls = "QFrame", .parent = "picture_tree", .place = "horizontalLayout_20#1",
        .policy = "Preferred Preferred 5 0", .frame = SP),
      W(total_page_picture, .cls = "QFrame", .parent = "frame_10", .place = "gridLayout_5[0]@2,0,1,1",
        .policy = "Preferred Preferred 0 2", .frame = SP),
      W(datetime_picture, .cls = "QFrame", .parent = "frame_10", .place = "gridLayout_5[1]@0,0,1,1",
        .policy = "Preferred Preferred 0 2", .frame = SP),
      W(listWidget_frame_picture, .cls = "QFrame", .parent = "frame_10", .place = "gridLayout_5[2]@1,0,1,1",
        .policy = "Preferred Preferred 0 40", .frame = SP),
      W(progress_frame, .cls = "QFrame", .parent = "frame_10", .place = "gridLayout_5[3]@3,0,1,1", .min = {0, 25},
        .max = {N, 25}, .policy = "Preferred Preferred 0 1", .frame = SP),
      W(frame_5, .cls = "QFrame", .parent = "frame_10", .place = "gridLayout_5[4]@0,1,4,1", .min = {200, 0},
        .max = {200, N}, .frame = SP, .sheet = CARD),
      W(frame_9, .cls = "QFrame", .parent = "frame_5", .place = "verticalLayout_8#0", .frame = SP),
      W(like_search_lineEdit, .cls = "QLineEdit", .parent = "frame_9", .place = "horizontalLayout_10#0", .min = {0, 30},
        .sheet = "background-color: rgb(40, 44, 52);\n"),
      W(btn_like_search, .cls = "QPushButton", .parent = "frame_9", .place = "horizontalLayout_10#1", .max = {50, N},
        .cursor = HAND, .sheet = PURPLE),
      W(scrollArea_3, .cls = "QScrollArea", .parent = "frame_5", .place = "verticalLayout_8#1", .frame = "NoFrame Sunken",
        .extras = "verticalScrollBarPolicy=ScrollBarAlwaysOff;horizontalScrollBarPolicy=ScrollBarAlwaysOff;"
                  "widgetResizable=true"),
      W(scrollAreaWidgetContents_3, .cls = "QWidget", .parent = "qt_scrollarea_viewport", .place = "scroll"),
      W(frame_7, .cls = "QFrame", .parent = "scrollAreaWidgetContents_3", .place = "verticalLayout_3#0", .frame = SP),
      W(image_show_label, .cls = "QLabel", .parent = "scrollAreaWidgetContents_3", .place = "verticalLayout_3#1",
        .min = {178, 150}, .max = {196, 150}, .extras = CENTER),
      W(image_name_label, .cls = "QLabel", .parent = "scrollAreaWidgetContents_3", .place = "verticalLayout_3#2",
        .min = {0, 50}, .policy = "Preferred Fixed 0 0", .extras = NAME_LABEL),
      W(image_info_label, .cls = "QLabel", .parent = "scrollAreaWidgetContents_3", .place = "verticalLayout_3#3",
        .min = {0, 30}, .max = {N, 30}, .font = "size=12;bold=1"),
      W(gallery_image_label, .cls = "QFrame", .parent = "scrollAreaWidgetContents_3", .place = "verticalLayout_3#4",
        .policy = "Expanding Expanding 0 0", .frame = SP),
      // Tools page
      W(Tool, .cls = "QWidget", .parent = "stackedWidget", .place = "stack#3"),
      W(frame_12, .cls = "QFrame", .parent = "Tool", .place = "horizontalLayout_15#0", .frame = SP),
      W(frame_22, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[0]@3,0,1,1", .frame = SP),
      W(frame_24, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[1]@4,0,1,1", .frame = SP),
      W(frame_19, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[2]@0,3,1,1", .frame = SP),
      W(camera_frame, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[3]@0,0,1,1", .max = {282, 159},
        .frame = "Box Raised", .cursor = HAND),
      W(label_4, .cls = "QLabel", .parent = "camera_frame", .place = "gridLayout_7[0]@1,0,1,1", .font = "size=9;italic=0",
        .extras = CENTER),
      W(label, .cls = "QLabel", .parent = "camera_frame", .place = "gridLayout_7[1]@0,0,1,1", .font = "size=12;bold=1",
        .extras = CENTER),
      W(frame_21, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[4]@2,0,1,1", .frame = SP),
      W(face_frame, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[5]@0,1,1,1", .frame = "Box Raised"),
      W(label_5, .cls = "QLabel", .parent = "face_frame", .place = "verticalLayout_9#0", .font = "size=12;bold=1",
        .extras = CENTER),
      W(label_6, .cls = "QLabel", .parent = "face_frame", .place = "verticalLayout_9#1", .extras = CENTER),
      W(frame_20, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[6]@1,0,1,1", .frame = SP),
      W(frame_18, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[7]@0,2,1,1", .frame = SP),
      W(frame_25, .cls = "QFrame", .parent = "frame_12", .place = "gridLayout_6[8]@5,0,1,1", .frame = SP),
      // Right column
      W(extraRightBox, .cls = "QFrame", .parent = "content", .place = "horizontalLayout_4#1", .min = {0, 0}, .max = {0, N},
        .frame = NF, .extras = "enabled=true"),
      W(themeSettingsTopDetail, .cls = "QFrame", .parent = "extraRightBox", .place = "verticalLayout_7#0", .max = {N, 3},
        .frame = NF),
      W(contentSettings, .cls = "QFrame", .parent = "extraRightBox", .place = "verticalLayout_7#1",
        .policy = "Expanding Preferred 0 0", .frame = NF),
      W(topMenus, .cls = "QFrame", .parent = "contentSettings", .place = "verticalLayout_13#0 align=AlignTop", .frame = NF),
      W(btn_tutorial, .cls = "QPushButton", .parent = "topMenus", .place = "verticalLayout_14#0", .min = {0, 45},
        .policy = "Expanding Fixed 0 0", .cursor = HAND,
        .sheet = "background-image: url(:/icons/images/icons/cil-chart.png);", .font = BASE, .extras = "dir=LeftToRight"),
      W(btn_about, .cls = "QPushButton", .parent = "topMenus", .place = "verticalLayout_14#1", .min = {0, 45},
        .policy = "Expanding Fixed 0 0", .cursor = HAND,
        .sheet = "\nbackground-image: url(:/icons/images/icons/cil-comment-bubble.png);", .font = BASE,
        .extras = "dir=LeftToRight"),
      W(contact_us, .cls = "QPushButton", .parent = "topMenus", .place = "verticalLayout_14#2", .min = {0, 45},
        .policy = "Expanding Fixed 0 0", .cursor = HAND,
        .sheet = "background-image: url(:/icons/images/icons/cil-headphones.png);"),
      W(feedback, .cls = "QPushButton", .parent = "topMenus", .place = "verticalLayout_14#3", .min = {0, 45},
        .policy = "Expanding Fixed 0 0", .cursor = HAND,
        .sheet = "background-image: url(:/icons/images/icons/cil-envelope-closed.png);"),
      W(check_update_btn, .cls = "QPushButton", .parent = "topMenus", .place = "verticalLayout_14#4", .min = {0, 45},
        .policy = "Expanding Fixed 0 0", .cursor = HAND,
        .sheet = "background-image: url(:/icons/images/icons/cil-arrow-circle-top.png);"),
      W(btn_setting, .cls = "QPushButton", .parent = "topMenus", .place = "verticalLayout_14#5", .min = {0, 45},
        .policy = "Expanding Fixed 0 0", .cursor = HAND,
        .sheet = "background-image: url(:/icons/images/icons/cil-settings.png);", .font = BASE,
        .extras = "dir=LeftToRight"),
      // Bottom bar
      W(bottomBar, .cls = "QFrame", .parent = "contentBottom", .place = "verticalLayout_6#1", .min = {0, 22}, .max = {N, 22},
        .frame = NF),
      W(frame, .cls = "QFrame", .parent = "bottomBar", .place = "horizontalLayout_5#0", .frame = SP),
      W(creditsLabel, .cls = "QLabel", .parent = "frame", .place = "horizontalLayout_6#0", .min = {750, 0},
        .max = {220, 16}, .font = "family=Segoe UI;bold=0;italic=0", .extras = LEFT_VCENTER),
      W(progress_frame_1, .cls = "QFrame", .parent = "frame", .place = "horizontalLayout_6#2", .min = {200, 0}, .frame = SP),
      W(version, .cls = "QLabel", .parent = "frame", .place = "horizontalLayout_6#3", .min = {200, 0}, .max = {200, N},
        .extras = "alignment=AlignRight|AlignTrailing|AlignVCenter"),
      W(frame_size_grip, .cls = "QFrame", .parent = "frame", .place = "horizontalLayout_6#4", .min = {20, 0},
        .max = {20, N}, .frame = NF),
  };
  return rows;
}

// Only a marker in the table, replaced by the style's metric before anything is compared. It lies
// well outside the spacings and margins the rows list, and it differs from -1, which Qt itself
// uses for "not set".
constexpr int D = -100;  // the style's default

// One layout: the widget it is installed on, or "in:<layout>" for a nested one.
struct LayoutRow {
  // As in WidgetRow, the member's name and the object name in one; in the widget rows it is the
  // part of a place before "#" or "[".
  const char* name;
  QObject* (*member)(Ui_MainWindow&);
  const char* cls;
  // With "in:" the layout is a child of another layout instead of being installed on a widget,
  // which changes three checks: the parent, the host's main layout and the default margins.
  const char* owner;
  // A grid has both spacings. A box layout has one, so for a QHBoxLayout the horizontal value is
  // compared and for a QVBoxLayout the vertical one.
  int h_spacing;
  int v_spacing;
  QMargins margins;  // left, top, right, bottom; D each for the style's default
};

// The margins are the variadic tail and go straight into the four-argument QMargins constructor.
// For extraTopLayout, "10, 0, 10, 0, 10, 0" reads as horizontal spacing 10, vertical spacing 0,
// then left 10, top 0, right 10, bottom 0.
#define L(n, cls, owner, hs, vs, ...) \
  LayoutRow{#n, [](Ui_MainWindow& u) -> QObject* { return u.n; }, cls, owner, hs, vs, QMargins(__VA_ARGS__)}
// One spacing for both directions, for box layouts and for grids whose two values agree. In "0,
// 10, 10, 10, 10" the first number is the spacing and the rest are margins.
#define LB(n, cls, owner, sp, ...) L(n, cls, owner, sp, sp, __VA_ARGS__)

const std::vector<LayoutRow>& layout_rows() {
  // No test depends on the order of these rows; the nested layout's outer one is found by name and
  // not through an earlier row.
  static const std::vector<LayoutRow> rows = {
      LB(appMargins, "QVBoxLayout", "styleSheet", 0, 10, 10, 10, 10),
      LB(appLayout, "QHBoxLayout", "bgApp", 0, 0, 0, 0, 0),
      LB(extraColumLayout, "QVBoxLayout", "extraLeftBox", 0, 0, 0, 0, 0),
      LB(verticalLayout_5, "QVBoxLayout", "extraTopBg", 0, 0, 0, 0, 0),
      // -1 margins of a nested layout resolve to 0.
      L(extraTopLayout, "QGridLayout", "in:verticalLayout_5", 10, 0, 10, 0, 10, 0),
      LB(verticalLayout_12, "QVBoxLayout", "extraContent", 0, 0, 0, 0, 0),
      LB(verticalLayout_11, "QVBoxLayout", "extraTopMenu", 0, 0, 0, 0, 0),
      LB(verticalLayout_10, "QVBoxLayout", "extraCenter", D, D, D, D, D),
      LB(verticalLayout_2, "QVBoxLayout", "contentBox", 0, 0, 0, 0, 0),
      LB(horizontalLayout, "QHBoxLayout", "contentTopBg", 0, 10, 0, 10, 0),
      LB(horizontalLayout_3, "QHBoxLayout", "leftBox", 6, 0, 0, 0, 0),
      LB(horizontalLayout_25, "QHBoxLayout", "title_button_frame", 36, 0, 0, 0, 0),
      LB(horizontalLayout_2, "QHBoxLayout", "rightButtons", 5, 0, 0, 0, 0),
      LB(verticalLayout_6, "QVBoxLayout", "contentBottom", 0, 0, 0, 0, 0),
      LB(horizontalLayout_4, "QHBoxLayout", "content", 0, 0, 0, 0, 0),
      LB(gridLayout_4, "QGridLayout", "pagesContainer", D, 10, 0, 10, 0),
      LB(gridLayout_3, "QGridLayout", "search", D, D, D, D, D),
      LB(verticalLayout_28, "QVBoxLayout", "frame_14", D, D, D, D, D),
      LB(gridLayout, "QGridLayout", "tabWidget_15Page1", D, 9, 9, 9, 9),
      LB(horizontalLayout_13, "QHBoxLayout", "frame_11", D, 0, 0, 0, 0),
      LB(horizontalLayout_17, "QHBoxLayout", "frame_16", D, D, D, D, D),
      LB(horizontalLayout_8, "QHBoxLayout", "show", 0, 0, 0, 0, 0),
      LB(verticalLayout, "QVBoxLayout", "frame_6", 0, 0, 0, 0, 0),
      LB(horizontalLayout_7, "QHBoxLayout", "frame_2", 6, 6, 0, 0, 0),
      LB(gridLayout_2, "QGridLayout", "frame_8", D, 0, 0, 0, 0),
      LB(horizontalLayout_9, "QHBoxLayout", "frame_4", D, 0, 0, 0, 0),
      LB(verticalLayout_4, "QVBoxLayout", "scrollAreaWidgetContents", 0, 0, 0, 0, 0),
      LB(horizontalLayout_20, "QHBoxLayout", "picture_tree", 0, 0, 0, 0, 0),
      LB(verticalLayout_32, "QVBoxLayout", "frame_17", 6, 0, 0, 0, 0),
      LB(horizontalLayout_26, "QHBoxLayout", "frame_23", 0, 0, 0, 0, 0),
      LB(horizontalLayout_11, "QHBoxLayout", "frame_3", D, 0, 0, 0, 0),
      LB(gridLayout_5, "QGridLayout", "frame_10", D, 0, 0, 0, 0),
      LB(verticalLayout_8, "QVBoxLayout", "frame_5", D, 0, 0, 0, 0),
      LB(horizontalLayout_10, "QHBoxLayout", "frame_9", D, 0, 0, 0, 0),
      LB(verticalLayout_3, "QVBoxLayout", "scrollAreaWidgetContents_3", D, 0, 0, 0, 0),
      LB(horizontalLayout_12, "QHBoxLayout", "frame_7", 0, 0, 0, 0, 0),
      LB(horizontalLayout_15, "QHBoxLayout", "Tool", D, D, D, D, D),
      LB(gridLayout_6, "QGridLayout", "frame_12", D, D, D, D, D),
      LB(gridLayout_7, "QGridLayout", "camera_frame", D, D, D, D, D),
      LB(verticalLayout_9, "QVBoxLayout", "face_frame", D, D, D, D, D),
      LB(verticalLayout_7, "QVBoxLayout", "extraRightBox", 0, 0, 0, 0, 0),
      LB(verticalLayout_13, "QVBoxLayout", "contentSettings", 0, 0, 0, 0, 0),
      LB(verticalLayout_14, "QVBoxLayout", "topMenus", 0, 0, 0, 0, 0),
      LB(horizontalLayout_5, "QHBoxLayout", "bottomBar", 0, 0, 0, 0, 0),
      LB(horizontalLayout_6, "QHBoxLayout", "frame", D, 0, 0, 0, 0),
  };
  return rows;
}

// A new widget of the class, for the defaults of everything the table leaves unlisted.
std::unique_ptr<QWidget> fresh(const std::string& cls) {
  // Made once and looked up by the class name of the row. A widget class that is new to the table
  // needs an entry here too, or the test stops at its row.
  static const std::map<std::string, std::function<QWidget*()>> makers = {
      {"QWidget", [] { return new QWidget; }},
      {"QFrame", [] { return new QFrame; }},
      {"QLabel", [] { return new QLabel; }},
      {"QPushButton", [] { return new QPushButton; }},
      {"QToolButton", [] { return new QToolButton; }},
      {"QTabWidget", [] { return new QTabWidget; }},
      {"QStackedWidget", [] { return new QStackedWidget; }},
      {"QScrollArea", [] { return new QScrollArea; }},
      {"QLineEdit", [] { return new QLineEdit; }},
      {"QTextEdit", [] { return new QTextEdit; }},
      {"pixorant::SwitchButton", [] { return new pixorant::SwitchButton; }},
  };
  auto it = makers.find(cls);
  // The widget has no parent, so it takes no cursor, font or enabled state from one and shows the
  // class's own defaults. The caller owns it; null reports a class without a maker.
  return it == makers.end() ? nullptr : std::unique_ptr<QWidget>(it->second());
}

// Splits "key=value;key=value" into a map, so "size=12;bold=1" gives bold → "1" and size → "12".
// Null gives an empty map, and a key given twice keeps its last value.
std::map<std::string, std::string> parse_pairs(const char* text) {
  std::map<std::string, std::string> out;
  if (!text) return out;
  for (const QString& part : QString::fromUtf8(text).split(';', Qt::SkipEmptyParts)) {
    // The first "=" separates, so a value may hold another one; a ";" cannot be part of a value,
    // as the text was already split there.
    const int eq = part.indexOf('=');
    out[part.left(eq).toStdString()] = part.mid(eq + 1).toStdString();
  }
  return out;
}

// Writes a policy in the table's notation, horizontal before vertical and policies before
// stretches. A button that expands sideways, is fixed in height and has no stretch gives
// "Expanding Fixed 0 0".
std::string policy_text(const QSizePolicy& p) {
  const QMetaEnum e = QMetaEnum::fromType<QSizePolicy::Policy>();
  return std::string(e.valueToKey(p.horizontalPolicy())) + " " + e.valueToKey(p.verticalPolicy()) + " " +
         std::to_string(p.horizontalStretch()) + " " + std::to_string(p.verticalStretch());
}

// Shape first, then shadow, as in "StyledPanel Raised". Both come from the frame's enum keys, so
// the table can be read without numbers.
std::string frame_text(const QFrame* f) {
  const QMetaEnum shape = QMetaEnum::fromType<QFrame::Shape>();
  const QMetaEnum shadow = QMetaEnum::fromType<QFrame::Shadow>();
  return std::string(shape.valueToKey(f->frameShape())) + " " + shadow.valueToKey(f->frameShadow());
}

// The properties compared with a new widget's unless the row lists them.
const char* const kCheckedProperties[] = {
    "alignment",     "wordWrap",      "textInteractionFlags",    "textFormat",      "autoRaise",
    "popupMode",     "toolButtonStyle", "flat",                  "readOnly",        "toolTipDuration",
    "widgetResizable", "verticalScrollBarPolicy", "horizontalScrollBarPolicy", "tabShape", "elideMode",
    "documentMode",  "movable",       "tabBarAutoHide",          "tabsClosable",    "lineWidth",
    "enabled",
};

// `value` as the property's type: enum and flag keys, true/false or a number.
QVariant expected_value(const QMetaProperty& property, const std::string& value) {
  if (property.isEnumType()) {
    // A misspelt key is reported with its property through ok, rather than only showing up later
    // as a puzzling difference in numbers. For a flag type, keysToValue takes several keys joined
    // by "|".
    bool ok = false;
    const int v = property.enumerator().keysToValue(value.c_str(), &ok);
    EXPECT_TRUE(ok) << property.name() << "=" << value;
    return v;
  }
  // Anything but the exact word "true" counts as false, so "1" would not do for a bool.
  if (property.typeId() == QMetaType::Bool) return value == "true";
  // What is left are whole numbers, such as lineWidth=0 or toolTipDuration=-3. Text that is no
  // number makes std::stoi throw, which fails the test.
  return std::stoi(value);
}

// Brings the value read from a widget and the one parsed from the table to a common int, so that
// both can be compared whatever type the property has.
int as_int(const QMetaProperty& property, const QVariant& v) {
  if (property.isEnumType()) {
    // Flags and enums read back as their own types; both convert to int.
    QVariant copy = v;
    // convert() changes the variant in place, hence the copy: v must stay intact for the fallback
    // below.
    if (copy.convert(QMetaType::fromType<int>())) return copy.toInt();
    // Without a registered conversion the stored value is read directly. This relies on the enum
    // or flag type being stored as an int.
    return *reinterpret_cast<const int*>(v.constData());
  }
  // A bool turns into 0 or 1 here, so bools and numbers share the same comparison.
  return v.toInt();
}

// Searches all descendants and returns the first match, so it depends on layout names being unique
// in the window, which a test of its own checks.
QLayout* find_layout(QObject* root, const QString& name) { return root->findChild<QLayout*>(name); }

// Where `w` sits: the layout of its parent widget that holds it, by the table's notation.
std::string place_of(QWidget* w, QMainWindow& window) {
  if (w == window.centralWidget()) return "central";
  // A scroll area's contents are the child of its viewport, so the area is the grandparent. The
  // test against widget() keeps other grandchildren of a scroll area out of this case.
  if (auto* scroll = qobject_cast<QScrollArea*>(w->parentWidget() ? w->parentWidget()->parentWidget() : nullptr))
    if (scroll->widget() == w) return "scroll";
  if (auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget())) {
    // Has to come before the plain stack case: a QTabWidget keeps its pages in a QStackedWidget of
    // its own, so tabWidget_15Page1 would otherwise be reported as "stack#0" instead of "tab#0".
    if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget()); tabs && tabs->indexOf(w) >= 0)
      return "tab#" + std::to_string(tabs->indexOf(w));
    if (stack->indexOf(w) >= 0) return "stack#" + std::to_string(stack->indexOf(w));
  }
  QWidget* parent = w->parentWidget();
  if (!parent) return "none";
  // findChildren goes all the way down, so it also returns layouts of widgets further inside; the
  // check below drops them. It is still needed for nested layouts: extraIcon is held by
  // extraTopLayout, which is a child of verticalLayout_5 and not of the widget directly.
  for (QLayout* layout : parent->findChildren<QLayout*>()) {
    if (layout->parentWidget() != parent) continue;
    // Looks at the layout's own items and not into nested layouts, so the one that really holds
    // the widget answers. Spacers take up an index as well.
    const int index = layout->indexOf(w);
    if (index < 0) continue;
    std::string out = layout->objectName().toStdString();
    if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
      int r, c, rs, cs;
      grid->getItemPosition(index, &r, &c, &rs, &cs);
      // The index is the order of insertion and says nothing about the cell, so both are written.
      // frame_4 gives "gridLayout_2[3]@0,1,3,1": the fourth item, at row 0 and column 1, three
      // rows high and one column wide.
      out += "[" + std::to_string(index) + "]@" + std::to_string(r) + "," + std::to_string(c) + "," +
             std::to_string(rs) + "," + std::to_string(cs);
    } else {
      out += "#" + std::to_string(index);
      // This is the stretch set on the layout, apart from the one in the widget's size policy. It
      // is written when it is not 0, and as no row lists it, a stretch set on a box item makes the
      // place differ.
      if (auto* box = qobject_cast<QBoxLayout*>(layout); box && box->stretch(index) != 0)
        out += " stretch=" + std::to_string(box->stretch(index));
    }
    // An item without alignment adds nothing, so a row without " align=" also asserts that none
    // was set.
    if (const Qt::Alignment a = layout->itemAt(index)->alignment()) {
      const QMetaEnum e = QMetaEnum::fromType<Qt::Alignment>();
      out += " align=" + e.valueToKeys(static_cast<int>(a)).toStdString();
    }
    return out;
  }
  return "not in a layout";
}

// Places compare as text, their alignments by value (AlignRight and AlignTrailing are one flag).
bool same_place(const std::string& actual, const std::string& expected) {
  // Cuts a place into its position and its alignment value. "verticalLayout_13#0 align=AlignTop"
  // becomes the text "verticalLayout_13#0" and the number 32; without an alignment the number is 0
  // and the whole text is the position.
  auto split = [](const std::string& place) {
    const size_t at = place.find(" align=");
    const QMetaEnum e = QMetaEnum::fromType<Qt::Alignment>();
    // The 7 skips " align=", leading space included, and leaves the bare keys.
    const int align = at == std::string::npos ? 0 : e.keysToValue(place.substr(at + 7).c_str());
    return std::make_pair(place.substr(0, at), align);
  };
  return split(actual) == split(expected);
}

// Every test gets a form of its own, so one that changes it, such as the resize in WindowSettings,
// does not affect the others.
class MainFormTree : public ::testing::Test {
 protected:
  FormWindow form;
};

}  // namespace

TEST(MainFormBuild, BuildsWithoutAWarning) {
  // Set before the form is built, so that warnings raised during construction are caught.
  WarningTrap trap;
  FormWindow form;
  EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join("\n").toStdString();
}

TEST(MainFormBuild, NamesAnUnnamedWindowAndKeepsAGivenName) {
  QMainWindow unnamed;
  Ui_MainWindow a;
  // Called directly on a bare window here, because the object name the window has beforehand is
  // what this test varies.
  a.setupUi(&unnamed);
  EXPECT_EQ(unnamed.objectName(), "MainWindow");

  QMainWindow named;
  named.setObjectName("shellWindow");
  Ui_MainWindow b;
  b.setupUi(&named);
  // The name set by the caller survives, so setupUi may fill in "MainWindow" only where the name
  // is empty.
  EXPECT_EQ(named.objectName(), "shellWindow");
}

TEST_F(MainFormTree, WindowSettings) {
  QMainWindow& w = form.window;
  EXPECT_EQ(w.size(), QSize(1225, 782));
  EXPECT_EQ(w.minimumSize(), QSize(1000, 560));
  // Tells a cursor set on the window from the arrow it would show by default. The cursor map of
  // the widget test starts from this value.
  EXPECT_TRUE(w.testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(w.centralWidget(), form.ui.styleSheet);
  // The central widget is itself called styleSheet; the second styleSheet() is the QWidget getter.
  EXPECT_TRUE(form.ui.styleSheet->styleSheet().isEmpty()) << "the theme comes later, from the window";
  // Smaller than the minimum in both directions, so the resize has to stop at 1000 x 560.
  w.resize(400, 300);
  EXPECT_EQ(w.size(), QSize(1000, 560));
}

TEST_F(MainFormTree, EveryWidgetAsTheTableSays) {
  Ui_MainWindow& ui = form.ui;
  // The shape each widget ends up with, by object name. It starts with the window and grows by one
  // entry per row, so that a later row can look up what it gets from its parent.
  std::map<std::string, int> cursors = {{"MainWindow", Qt::ArrowCursor}};
  // Qt's own inner widgets pass their parent's cursor on.
  auto inherit = [&](const std::string& inner, const std::string& outer) { cursors[inner] = cursors[outer]; };

  for (const WidgetRow& row : widget_rows()) {
    // Names the row in each failure message below, since most of the checks print only the two
    // values.
    SCOPED_TRACE(row.name);
    QObject* member = row.member(ui);
    // ASSERT stops the whole test, not just this row. It guards the pointers used below; plain
    // differences use EXPECT, so that one run reports them for all rows.
    ASSERT_NE(member, nullptr);
    auto* w = qobject_cast<QWidget*>(member);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName(), row.name);
    EXPECT_STREQ(w->metaObject()->className(), row.cls);
    ASSERT_NE(w->parentWidget(), nullptr);
    const std::string parent = w->parentWidget()->objectName().toStdString();
    EXPECT_EQ(parent, row.parent);
    // same_place compares alignments by value, so its result is only true or false. The message is
    // built on failure alone and shows both places.
    EXPECT_EQ(same_place(place_of(w, form.window), row.place), true) << place_of(w, form.window) << " vs " << row.place;
    EXPECT_EQ(w->minimumSize(), row.min);
    EXPECT_EQ(w->maximumSize(), row.max);

    // Lives for one row and is deleted at the end of the loop body. It is the reference for
    // policy, frame, cursor, icon size and the listed properties.
    std::unique_ptr<QWidget> def = fresh(row.cls);
    ASSERT_NE(def, nullptr);
    // For example, btn_search lists "Expanding Fixed 0 0", while closeAppBtn lists nothing and
    // must still have the policy of a new QPushButton.
    EXPECT_EQ(policy_text(w->sizePolicy()), row.policy ? row.policy : policy_text(def->sizePolicy()));
    if (auto* f = qobject_cast<QFrame*>(w))
      EXPECT_EQ(frame_text(f), row.frame ? row.frame : frame_text(qobject_cast<QFrame*>(def.get())));
    else
      EXPECT_EQ(row.frame, nullptr);
    EXPECT_EQ(w->styleSheet().toStdString(), row.sheet);

    // Must run before the cursor is worked out, since the row's parent is then an inner widget
    // without a row of its own, and cursors.at(parent) would throw.
    if (parent == "qt_tabwidget_stackedwidget") inherit(parent, "tabWidget_15");
    // Both scroll areas call their viewport by the same name, so the entry is overwritten for each
    // contents widget with the cursor of the area it belongs to.
    if (parent == "qt_scrollarea_viewport") inherit(parent, w == ui.scrollAreaWidgetContents ? "scrollArea" : "scrollArea_3");
    // Cursor: own, the class's own (a line edit's I-beam), or the parent's.
    const bool class_cursor = def->testAttribute(Qt::WA_SetCursor);
    EXPECT_EQ(w->testAttribute(Qt::WA_SetCursor), row.cursor >= 0 || class_cursor);
    // Own shape first, then the class's, then the parent's. camera_frame sets the hand, so
    // label_4, which lists none, is expected to show the hand as well; leftBox sets the arrow, and
    // titleRightInfo gets that.
    const int cursor = row.cursor >= 0 ? row.cursor : class_cursor ? def->cursor().shape() : cursors.at(parent);
    EXPECT_EQ(w->cursor().shape(), cursor);
    // Recorded for the children, whose rows come later. This is why a parent must stand before
    // them in the table.
    cursors[row.name] = cursor;

    // Font: the attributes the row sets. (What a widget inherits depends on when Qt
    // resolved it: a widget given a style sheet before its page joins the window keeps
    // the application's font, whatever the window sets; the theme's rule covers both.)
    const auto font_spec = parse_pairs(row.font);
    // Qt sets this attribute when a font is given to the widget itself, so it catches a font that
    // is set but not listed, and one that is listed but not set.
    EXPECT_EQ(w->testAttribute(Qt::WA_SetFont), row.font != nullptr);
    // Compared as a list with one entry, so an additional fallback family would fail too.
    if (font_spec.count("family")) EXPECT_EQ(w->font().families(), QStringList{QString::fromStdString(font_spec.at("family"))});
    if (font_spec.count("size")) EXPECT_EQ(w->font().pointSize(), std::stoi(font_spec.at("size")));
    if (font_spec.count("bold")) EXPECT_EQ(w->font().bold(), font_spec.at("bold") == "1");
    if (font_spec.count("italic")) EXPECT_EQ(w->font().italic(), font_spec.at("italic") == "1");
    // PreferDefault is the one strategy the table uses, so it is the fixed expectation whenever
    // the key is present.
    if (font_spec.count("strategy")) EXPECT_EQ(w->font().styleStrategy(), QFont::PreferDefault);

    // Icon: the resource's picture; icon size as listed or the class's own.
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      // Covers both directions: a button whose row lists no icon must not have one.
      EXPECT_EQ(button->icon().isNull(), row.icon == nullptr);
      if (row.icon) {
        // Checked separately, because a QIcon made from a missing path raises no error; this tells
        // a missing resource from a wrong picture.
        EXPECT_TRUE(QFile::exists(row.icon)) << row.icon;
        // Both icons are drawn at the same 16 x 16 request and compared by their pixels, as an
        // icon does not tell which file it was loaded from. The size used here is independent of
        // the button's icon size.
        const QImage expected = QIcon(row.icon).pixmap(16, 16).toImage();
        EXPECT_FALSE(expected.isNull());
        EXPECT_EQ(button->icon().pixmap(16, 16).toImage(), expected) << row.icon;
      }
      // closeAppBtn lists 20 x 20. search_file has an icon but no size, so the icon size of a new
      // QPushButton is expected there.
      EXPECT_EQ(button->iconSize(), row.icon_size.isValid() ? row.icon_size : qobject_cast<QAbstractButton*>(def.get())->iconSize());
    } else {
      EXPECT_EQ(row.icon, nullptr);
    }

    // Everything else the table may list, against a new widget's values otherwise.
    auto extras = parse_pairs(row.extras);
    // Qt sets the attribute for an explicit direction even if it equals the inherited one, so an
    // explicit left-to-right is told from the default.
    EXPECT_EQ(w->testAttribute(Qt::WA_SetLayoutDirection), extras.count("dir") == 1);
    if (extras.count("dir")) EXPECT_EQ(w->layoutDirection(), Qt::LeftToRight);
    // Not one of the checked properties, so it is taken out here; left in, it would be reported as
    // unchecked at the end.
    extras.erase("dir");
    const QMetaObject* meta = w->metaObject();
    for (const char* name : kCheckedProperties) {
      // Negative if the class has no such property, as with wordWrap on a button. That is fine
      // unless the row lists it.
      const int index = meta->indexOfProperty(name);
      const bool listed = extras.count(name) == 1;
      if (index < 0) {
        EXPECT_FALSE(listed) << name;
        continue;
      }
      const QMetaProperty property = meta->property(index);
      const int actual = as_int(property, property.read(w));
      // The listed value wins, otherwise that of the new widget. label_3 lists AlignCenter, 4 |
      // 128 = 132, and its wordWrap, which is not listed, must equal that of a new QLabel.
      const int expected = listed ? as_int(property, expected_value(property, extras.at(name)))
                                  : as_int(property, property.read(def.get()));
      EXPECT_EQ(actual, expected) << name;
      // What was compared is removed, so whatever remains in the map was not looked at.
      extras.erase(name);
    }
    // Catches a misspelt key or a property missing from kCheckedProperties. begin() is read on
    // failure alone, when the map has at least one entry.
    EXPECT_TRUE(extras.empty()) << "unchecked: " << extras.begin()->first;
  }
}

TEST_F(MainFormTree, TheTwoCloseButtonsShareOneIcon) {
  // Copies of one QIcon keep the same cache key, while two icons loaded separately from the same
  // file have different ones. Comparing pixels, as the table test does, would not show that
  // difference.
  EXPECT_EQ(form.ui.extraCloseColumnBtn->icon().cacheKey(), form.ui.closeAppBtn->icon().cacheKey());
}

TEST_F(MainFormTree, NamesAreUniqueAndNothingOutsideTheTableIsNamed) {
  std::set<QString> listed;
  // insert() reports through second whether the name was new. Widgets and layouts go into one set,
  // so a layout may not share a name with a widget either.
  for (const WidgetRow& row : widget_rows()) EXPECT_TRUE(listed.insert(row.name).second) << row.name;
  for (const LayoutRow& row : layout_rows()) EXPECT_TRUE(listed.insert(row.name).second) << row.name;
  listed.insert("MainWindow");

  std::map<QString, int> seen;
  // Takes in all QObjects below the window, not just widgets, so layouts and any other named
  // helper object are covered. Spacers are no QObjects and do not turn up here.
  const auto all = form.window.findChildren<QObject*>();
  for (QObject* object : all) {
    const QString name = object->objectName();
    // Qt's own parts: the window's layout and the tab bar's scroll buttons.
    if (name.isEmpty() || name.startsWith("qt_")) continue;
    if (object->parent() && object->parent()->inherits("QTabBar")) continue;
    if (object->inherits("QMainWindowLayout")) continue;
    // Counted after the exceptions above, so Qt's own parts do not count as duplicates.
    ++seen[name];
    EXPECT_TRUE(listed.count(name)) << "not in the table: " << name.toStdString() << " ("
                                    << object->metaObject()->className() << ")";
  }
  for (const QString& name : listed) {
    // The window is not among its own descendants, so it would be counted 0 times.
    if (name == "MainWindow") continue;
    // A name that was not found is created with 0 by operator[] and fails as missing; 2 or more
    // means a duplicate.
    EXPECT_EQ(seen[name], 1) << name.toStdString();
  }
  // Fixed totals, so a row that is dropped from a table together with its widget is still noticed.
  EXPECT_EQ(widget_rows().size(), 117u);
  EXPECT_EQ(layout_rows().size(), 45u);
}

TEST_F(MainFormTree, SiblingsAreCreatedInTableOrder) {
  std::map<QWidget*, std::vector<QObject*>> expected;
  // Groups the rows by their live parent and keeps the table order within each group. The order
  // between different parents is not compared here.
  for (const WidgetRow& row : widget_rows()) {
    auto* w = qobject_cast<QWidget*>(row.member(form.ui));
    // Stacked pages are restacked by their stack; their order is the page order.
    if (qobject_cast<QStackedWidget*>(w->parentWidget())) continue;
    expected[w->parentWidget()].push_back(w);
  }
  for (const auto& [parent, children] : expected) {
    std::vector<QObject*> actual;
    // children() lists a parent's children in order of creation. The filter leaves out layouts and
    // Qt's internal children, so only the relative order of the listed widgets counts.
    for (QObject* child : parent->children())
      if (std::find(children.begin(), children.end(), child) != children.end()) actual.push_back(child);
    EXPECT_EQ(actual, children) << parent->objectName().toStdString();
  }
}

TEST_F(MainFormTree, EveryLayoutAsTheTableSays) {
  for (const LayoutRow& row : layout_rows()) {
    SCOPED_TRACE(row.name);
    auto* layout = qobject_cast<QLayout*>(row.member(form.ui));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->objectName(), row.name);
    EXPECT_STREQ(layout->metaObject()->className(), row.cls);
    const QString owner = row.owner;
    // For a nested layout this goes up through the outer layouts to the widget, so a host is found
    // in both cases.
    QWidget* host = layout->parentWidget();
    ASSERT_NE(host, nullptr);
    if (owner.startsWith("in:")) {
      QLayout* outer = find_layout(&form.window, owner.mid(3));
      ASSERT_NE(outer, nullptr);
      // The first check ties the layout to the outer one; the second makes sure it is not also the
      // host's main layout. For extraTopLayout the outer one is verticalLayout_5, and the host is
      // extraTopBg.
      EXPECT_EQ(layout->parent(), outer);
      EXPECT_NE(host->layout(), layout);
    } else {
      EXPECT_EQ(host->objectName(), owner);
      // A layout can have the right parent without being installed, so the host is also asked for
      // its layout.
      EXPECT_EQ(host->layout(), layout);
    }

    // Defaults are taken from the style in use at run time, so the expected values follow the
    // platform instead of being fixed numbers.
    QStyle* style = host->style();
    const bool top = !owner.startsWith("in:");
    // A listed number is used as it is. D becomes the style's metric for a layout on a widget and
    // 0 for a nested one; 0 itself is a real value and stays 0.
    auto margin = [&](int value, QStyle::PixelMetric metric) {
      return value != D ? value : (top ? style->pixelMetric(metric, nullptr, host) : 0);
    };
    const QMargins expected(margin(row.margins.left(), QStyle::PM_LayoutLeftMargin),
                            margin(row.margins.top(), QStyle::PM_LayoutTopMargin),
                            margin(row.margins.right(), QStyle::PM_LayoutRightMargin),
                            margin(row.margins.bottom(), QStyle::PM_LayoutBottomMargin));
    EXPECT_EQ(layout->contentsMargins(), expected);

    const int h = row.h_spacing != D ? row.h_spacing : style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, host);
    const int v = row.v_spacing != D ? row.v_spacing : style->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, host);
    if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
      EXPECT_EQ(grid->horizontalSpacing(), h);
      EXPECT_EQ(grid->verticalSpacing(), v);
    } else {
      // A box layout is asked for its single spacing, and its direction decides which of the two
      // expected values applies.
      EXPECT_EQ(layout->spacing(), qobject_cast<QHBoxLayout*>(layout) ? h : v);
    }
  }
  // The row itself is checked in the loop; this adds that no widget, spacer or layout was put into
  // it.
  EXPECT_EQ(form.ui.horizontalLayout_12->count(), 0) << "frame_7's row stays empty";
}

TEST_F(MainFormTree, SpacersSitInTheirCellsWithTheirHintsAndPolicies) {
  // Spacers are layout items without an object name or a parent, so they have no row in the widget
  // table and are checked through the layout and index where they must sit.
  struct Spacer {
    const char* name;
    QSpacerItem* item;
    QLayout* layout;
    // These are the gaps in the widget table: horizontalLayout_6 has creditsLabel at 0 and
    // progress_frame_1 at 2, with the spacer between them at 1.
    int index;
    QSize hint;
    QSizePolicy::Policy h;
    QSizePolicy::Policy v;
  };
  Ui_MainWindow& u = form.ui;
  // Each spacer expands in one direction only: the {40, 20} ones in width and the {20, 40} ones in
  // height.
  const QSizePolicy::Policy E = QSizePolicy::Expanding, M = QSizePolicy::Minimum;
  const Spacer spacers[] = {
      {"horizontalSpacer_17", u.horizontalSpacer_17, u.horizontalLayout_25, 3, {40, 20}, E, M},
      {"horizontalSpacer_6", u.horizontalSpacer_6, u.gridLayout_3, 0, {40, 20}, E, M},
      {"verticalSpacer_2", u.verticalSpacer_2, u.gridLayout_3, 1, {20, 40}, M, E},
      {"verticalSpacer", u.verticalSpacer, u.gridLayout_3, 2, {20, 40}, M, E},
      {"horizontalSpacer_7", u.horizontalSpacer_7, u.gridLayout_3, 3, {40, 20}, E, M},
      {"horizontalSpacer", u.horizontalSpacer, u.horizontalLayout_6, 1, {40, 20}, E, M},
  };
  for (const Spacer& s : spacers) {
    SCOPED_TRACE(s.name);
    ASSERT_NE(s.item, nullptr);
    // Compares the pointers, so the member in the form and the item in the layout must be one
    // object and not two that look alike.
    EXPECT_EQ(s.layout->itemAt(s.index)->spacerItem(), s.item);
    EXPECT_EQ(s.item->sizeHint(), s.hint);
    EXPECT_EQ(s.item->sizePolicy().horizontalPolicy(), s.h);
    EXPECT_EQ(s.item->sizePolicy().verticalPolicy(), s.v);
  }
  // Row and column of the first four items of gridLayout_3: left, below, above and right of cell
  // 1,1. That cell holds frame_14 as item 4, so the expanding spacers surround the frame and keep
  // it in the middle of the page.
  const int cells[4][2] = {{1, 0}, {2, 1}, {0, 1}, {1, 2}};
  for (int i = 0; i < 4; ++i) {
    int r, c, rs, cs;
    u.gridLayout_3->getItemPosition(i, &r, &c, &rs, &cs);
    EXPECT_EQ(r, cells[i][0]) << i;
    EXPECT_EQ(c, cells[i][1]) << i;
    // Both spans are at least 1, so a product of 1 means that the spacer covers a single cell.
    EXPECT_EQ(rs * cs, 1) << i;
  }
}

TEST_F(MainFormTree, FourPagesWithTheSearchPageCurrent) {
  Ui_MainWindow& u = form.ui;
  // ASSERT, because the checks by index below make sense only with all four pages present.
  ASSERT_EQ(u.stackedWidget->count(), 4);
  EXPECT_EQ(u.stackedWidget->widget(0), u.search);
  EXPECT_EQ(u.stackedWidget->widget(1), u.show);
  EXPECT_EQ(u.stackedWidget->widget(2), u.picture_tree);
  EXPECT_EQ(u.stackedWidget->widget(3), u.Tool);
  // The index order and the page shown first are separate settings, so the current page is checked
  // by itself.
  EXPECT_EQ(u.stackedWidget->currentWidget(), u.search);
  ASSERT_EQ(u.tabWidget_15->count(), 1);
  EXPECT_EQ(u.tabWidget_15->currentWidget(), u.tabWidget_15Page1);
}

TEST_F(MainFormTree, HostFramesAreEmpty) {
  Ui_MainWindow& u = form.ui;
  // Frames that must come out of setupUi with nothing inside. frame_7 is not among them, since it
  // carries the empty horizontalLayout_12.
  for (QWidget* host : std::initializer_list<QWidget*>{
           u.image_search_srt_frame, u.search_result_show_frame, u.datetime_show_frame, u.frame_page_show_frame,
           u.gallery_image_label_2, u.TreeWidget_frame_picture, u.datetime_picture, u.listWidget_frame_picture,
           u.total_page_picture, u.progress_frame, u.gallery_image_label, u.progress_frame_1, u.frame_size_grip,
           u.extraBottom}) {
    // A layout would also be a child of the frame and fail the next check; asking for it
    // separately tells a leftover layout from a leftover widget.
    EXPECT_EQ(host->layout(), nullptr) << host->objectName().toStdString();
    EXPECT_TRUE(host->children().isEmpty()) << host->objectName().toStdString();
  }
}
