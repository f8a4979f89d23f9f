#include "ui/forms/dark_theme.h"

namespace pixorant {

// Order matters: where two rules of equal weight set one property, the later wins
// (the results and gallery pages' button rules override the general page-button rules).
const char* const DARK_CSS = R"css(QWidget {
    color: rgb(221, 221, 221);
    font: 10pt "Segoe UI";
}
QToolTip {
    color: #ffffff;
    background-color: rgba(33, 37, 43, 180);
    border: 1px solid rgb(44, 49, 58);
    background-image: none;
    background-position: left center;
    background-repeat: no-repeat;
    border: none;
    border-left: 2px solid rgb(255, 121, 198);
    text-align: left;
    padding-left: 8px;
    margin: 0px;
}
#bgApp {
    background-color: rgb(40, 44, 52);
    border: 1px solid rgb(44, 49, 58);
}
#titleRightInfo {
    padding-left: 1px;
    font-size: 26px;
    font-family: 'STXingkai', serif;
}
#extraLeftBox {
    background-color: rgb(44, 49, 58);
}
#extraTopBg {
    background-color: rgb(189, 147, 249)
}
#extraIcon {
    background-position: center;
    background-repeat: no-repeat;
    background-image: url(:/icons/images/icons/icon_settings.png);
}
#extraLabel {
    color: rgb(255, 255, 255);
}
#extraCloseColumnBtn {
    background-color: rgba(255, 255, 255, 0);
    border: none;
    border-radius: 5px;
}
#extraCloseColumnBtn:hover {
    background-color: rgb(196, 161, 249);
    border-style: solid;
    border-radius: 4px;
}
#extraCloseColumnBtn:pressed {
    background-color: rgb(180, 141, 238);
    border-style: solid;
    border-radius: 4px;
}
#extraContent {
    border-top: 3px solid rgb(40, 44, 52);
}
#extraTopMenu .QPushButton {
    background-position: left center;
    background-repeat: no-repeat;
    border: none;
    border-left: 22px solid transparent;
    background-color:transparent;
    text-align: left;
    padding-left: 44px;
}
#extraTopMenu .QPushButton:hover {
    background-color: rgb(40, 44, 52);
}
#extraTopMenu .QPushButton:pressed {
    background-color: rgb(189, 147, 249);
    color: rgb(255, 255, 255);
}
#contentTopBg {
    background-color: rgb(33, 37, 43);
}
#contentBottom {
    border-top: 3px solid rgb(44, 49, 58);
}
#rightButtons .QPushButton {
    background-color: rgba(255, 255, 255, 0);
    border: none;
    border-radius: 5px;
}
#rightButtons .QPushButton:hover {
    background-color: rgb(44, 49, 57);
    border-style: solid;
    border-radius: 4px;
}
#rightButtons .QPushButton:pressed {
    background-color: rgb(23, 26, 30);
    border-style: solid;
    border-radius: 4px;
}
#extraRightBox {
    background-color: rgb(44, 49, 58);
}
#themeSettingsTopDetail {
    background-color: rgb(189, 147, 249);
}
#bottomBar {
    background-color: rgb(44, 49, 58);
}
#bottomBar QLabel {
    font-size: 11px;
    color: rgb(113, 126, 149);
    padding-left: 10px;
    padding-right: 10px;
    padding-bottom: 2px;
}
#contentSettings .QPushButton {
    background-position: left center;
    background-repeat: no-repeat;
    border: none;
    border-left: 22px solid transparent;
    background-color:transparent;
    text-align: left;
    padding-left: 44px;
}
#contentSettings .QPushButton:hover {
    background-color: rgb(40, 44, 52);
}
#contentSettings .QPushButton:pressed {
    background-color: rgb(189, 147, 249);
    color: rgb(255, 255, 255);
}
QTableWidget {
    background-color: transparent;
    padding: 10px;
    border-radius: 5px;
    gridline-color: rgb(44, 49, 58);
    border-bottom: 1px solid rgb(44, 49, 60);
}
QTableWidget::item {
    border-color: rgb(44, 49, 60);
    padding-left: 5px;
    padding-right: 5px;
    gridline-color: rgb(44, 49, 60);
}
QTableWidget::item:selected {
    background-color: rgb(189, 147, 249);
}
QHeaderView::section {
    background-color: rgb(33, 37, 43);
    max-width: 30px;
    border: 1px solid rgb(44, 49, 58);
    border-style: none;
    border-bottom: 1px solid rgb(44, 49, 60);
    border-right: 1px solid rgb(44, 49, 60);
}
QTableWidget::horizontalHeader {
    background-color: rgb(33, 37, 43);
}
QHeaderView::section:horizontal {
    border: 1px solid rgb(33, 37, 43);
    background-color: rgb(33, 37, 43);
    padding: 3px;
    border-top-left-radius: 7px;
    border-top-right-radius: 7px;
}
QHeaderView::section:vertical {
    border: 1px solid rgb(44, 49, 60);
}
QLineEdit {
    background-color: rgb(33, 37, 43);
    border-radius: 5px;
    border: 2px solid rgb(33, 37, 43);
    padding-left: 10px;
    selection-color: rgb(255, 255, 255);
    selection-background-color: rgb(255, 121, 198);
}
QLineEdit:hover {
    border: 2px solid rgb(64, 71, 88);
}
QLineEdit:focus {
    border: 2px solid rgb(91, 101, 124);
}
QScrollBar:horizontal {
    border: none;
    background: rgb(52, 59, 72);
    height: 8px;
    margin: 0px 21px 0 21px;
    border-radius: 0px;
}
QScrollBar::handle:horizontal {
    background: rgb(189, 147, 249);
    min-width: 25px;
    border-radius: 4px
}
QScrollBar::add-line:horizontal {
    border: none;
    background: rgb(55, 63, 77);
    width: 20px;
    border-top-right-radius: 4px;
    border-bottom-right-radius: 4px;
    subcontrol-position: right;
    subcontrol-origin: margin;
}
QScrollBar::sub-line:horizontal {
    border: none;
    background: rgb(55, 63, 77);
    width: 20px;
    border-top-left-radius: 4px;
    border-bottom-left-radius: 4px;
    subcontrol-position: left;
    subcontrol-origin: margin;
}
QScrollBar::up-arrow:horizontal, QScrollBar::down-arrow:horizontal {
    background: none;
}
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal {
    background: none;
}
QScrollBar:vertical {
    border: none;
    background: rgb(52, 59, 72);
    width: 8px;
    margin: 21px 0 21px 0;
    border-radius: 0px;
}
QScrollBar::handle:vertical {
    background: rgb(189, 147, 249);
    min-height: 25px;
    border-radius: 4px
}
QScrollBar::add-line:vertical {
    border: none;
    background: rgb(55, 63, 77);
    height: 20px;
    border-bottom-left-radius: 4px;
    border-bottom-right-radius: 4px;
    subcontrol-position: bottom;
    subcontrol-origin: margin;
}
QScrollBar::sub-line:vertical {
    border: none;
    background: rgb(55, 63, 77);
    height: 20px;
    border-top-left-radius: 4px;
    border-top-right-radius: 4px;
    subcontrol-position: top;
    subcontrol-origin: margin;
}
QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical {
    background: none;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}
#pagesContainer QPushButton {
    border: 2px solid rgb(52, 59, 72);
    border-radius: 5px;
}
#pagesContainer QPushButton:hover {
    background-color: rgb(189, 147, 249);
    border: 2px solid rgb(61, 70, 86);
}
#pagesContainer QPushButton:pressed {
    background-color: rgb(161, 10, 255);
    border: 2px solid rgb(43, 50, 61);
}
#show QPushButton {
    border: none;
    min-width: 50px;
    min-height: 30px;
    border-radius: 5px;
}
#show QPushButton:hover {
    background-color: rgb(189, 147, 249);
    border: none;
}
#show QPushButton:pressed {
    background-color: rgb(161, 10, 255);
    border: 2px solid rgb(43, 50, 61);
}
#picture_tree QPushButton {
    border: none;
    border-radius: 5px;
    min-width: 50px;
    min-height: 30px;
}
#picture_tree QPushButton:hover {
    background-color: rgb(189, 147, 249);
    border: none;
}
#picture_tree QPushButton:pressed {
    background-color: rgb(161, 10, 255);
    border: 2px solid rgb(43, 50, 61);
}
QListWidget {
    background-color: transparent;
    padding: 0px;
    border-radius: 5px;
    gridline-color: rgb(44, 49, 58);
    border-bottom: 0px solid rgb(44, 49, 60);
}
QListWidget::item {
    padding-left: 0px;
    padding-right: 0px;
    gridline-color: rgb(44, 49, 60);
}
QListWidget::item:selected {
    padding: 0px;
    background-color: transparent;
    background: transparent;
    border: 2px solid rgb(161, 10, 255);
    color: white;
}
QMenu {
    background-color: transparent;
}
#title_button_frame QPushButton {
    border: none;
    border-radius: 5px;
    min-width: 50px;
    min-height: 30px;
}
#title_button_frame QPushButton:hover {
    background-color: rgb(189, 147, 249);
    border: none;
}
#title_button_frame QPushButton:pressed {
    background-color: rgb(161, 10, 255);
    border: 2px solid rgb(43, 50, 61);
}
#gallery_image_label QPushButton {
    border: none;
    border-radius: 5px;
    min-width: 50px;
    min-height: 30px;
}
#gallery_image_label QPushButton:hover {
    background-color: rgb(189, 147, 249);
    border: none;
}
#gallery_image_label QPushButton:pressed {
    background-color: rgb(161, 10, 255);
    border: 2px solid rgb(43, 50, 61);
}
QDialog {
    background-color: #282c34;
}
QDialog QPushButton {
    background-color: #aa00ff;
}
)css";

}  // namespace pixorant
