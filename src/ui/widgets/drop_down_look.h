#pragma once
// The look the result toolbar's three drop-down buttons share: pop-up at once, text
// only, raised on hover, a pointing hand, a dark menu, and the accent colour on hover
// with a 16 x 16 arrow at the right.

#include <QString>

class QMenu;
class QToolButton;

namespace pixorant {

// Object name `caption`, text `caption` and two blanks, pop-up mode, style, auto-raise,
// cursor; a new menu with the button as parent, set as the button's menu.
QMenu* make_drop_down(QToolButton& button, const QString& caption);
// The menu's sheet, then the button's sheet (the three shared rules and `extra_rules`).
void style_drop_down(QToolButton& button, QMenu& menu, const QString& extra_rules = {});

}  // namespace pixorant
