/*
 * Shows message windows of three kinds and wraps text by display width. DelayedMessageBox holds
 * back its Yes button for a countdown. MaskDialogBase lays a dimmed overlay over the parent's
 * window, follows that window's size through an event filter, and fades in on show and out in
 * done. MessageBoxInfo puts a panel of title, text and two buttons on that overlay and wraps the
 * text again when the window is resized. MessageBoxWindow is a frameless window around a form that
 * shows one text.
 */
#include "ui/widgets/message_box.h"

#include <algorithm>
#include <vector>

#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace pixorant {

// ---------------------------------------------------------------- DelayedMessageBox

DelayedMessageBox::DelayedMessageBox(QWidget* parent, const QString& text, const QString& title, int count, int time)
    : QMessageBox(parent), _count(count), _time(time) {
  setText(text);
  setWindowTitle(title);
  setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  // button() returns null for a standard button that has not been added, so this must follow
  // setStandardButtons.
  yes_button = button(QMessageBox::Yes);
  yes_button->setEnabled(false);
  yes_button->setText(QStringLiteral("Yes(%1)").arg(count));
  _timer = new QTimer(this);
  connect(_timer, &QTimer::timeout, this, &DelayedMessageBox::enable_yes_button);
  // The timer repeats: with count 3 and time 1000 the button reads Yes(3), Yes(2), Yes(1) and is
  // enabled after about three seconds.
  _timer->start(_time);
}

// Counts down before it tests, so a count of 0 still waits for one tick.
void DelayedMessageBox::enable_yes_button() {
  --_count;
  if (_count <= 0) {
    yes_button->setText(QStringLiteral("Yes"));
    yes_button->setEnabled(true);
    _timer->stop();
  } else {
    yes_button->setText(QStringLiteral("Yes(%1)").arg(_count));
  }
}

// ---------------------------------------------------------------- MaskDialogBase

MaskDialogBase::MaskDialogBase(QWidget& parent) : QDialog(&parent) {
  // Frameless alone drops the dialog window type: the overlay is a child of the
  // parent, covering it, so it moves and hides with the window.
  setWindowFlags(Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  _hBoxLayout = new QHBoxLayout(this);
  windowMask = new QWidget(this);
  windowMask->setObjectName(QStringLiteral("windowMask"));
  widget = new QFrame(this);
  widget->setObjectName(QStringLiteral("centerWidget"));
  _hBoxLayout->addWidget(widget);
  QWidget* win = parent.window();
  setGeometry(0, 0, win->width(), win->height());
  // The mask is not in the layout, so its size is set by hand here and in resizeEvent. Lowering it
  // keeps it behind the panel, which is its sibling.
  windowMask->resize(size());
  windowMask->lower();
  setMaskColor(QColor(0, 0, 0, 76));
  watched_window_ = win;
  // A child widget hears nothing when its parent's window is resized, hence the filter; Qt drops
  // it when the overlay is destroyed.
  win->installEventFilter(this);

  opacity_ = new QGraphicsOpacityEffect(this);
  opacity_->setOpacity(1.0);
  setGraphicsEffect(opacity_);
  fade_ = new QPropertyAnimation(opacity_, "opacity", this);
}

// The widget owns its effect and deletes the old one when another is set, so this may be called
// repeatedly. The shadow sits on the panel because a widget holds one effect and the overlay's own
// is the opacity.
void MaskDialogBase::setShadowEffect(int blurRadius, QPointF offset, QColor color) {
  auto* shadow = new QGraphicsDropShadowEffect(widget);
  shadow->setBlurRadius(blurRadius);
  shadow->setOffset(offset);
  shadow->setColor(color);
  widget->setGraphicsEffect(nullptr);
  widget->setGraphicsEffect(shadow);
}

// Alpha runs from 0 to 255 in the style sheet: 76 darkens the window by about 30 percent.
void MaskDialogBase::setMaskColor(const QColor& c) {
  windowMask->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, %4);")
                                .arg(c.red())
                                .arg(c.green())
                                .arg(c.blue())
                                .arg(c.alpha()));
}

void MaskDialogBase::showEvent(QShowEvent* e) {
  fade_->stop();
  fade_->setStartValue(0.0);
  fade_->setEndValue(1.0);
  fade_->setDuration(200);
  fade_->setEasingCurve(QEasingCurve::InSine);
  fade_->start();
  QDialog::showEvent(e);
}

// accept() and reject() both end up here, and closing_ lets only the first call through, so
// another click or Esc during the fade cannot restart it. The call returns at once, with the
// dialog still visible.
void MaskDialogBase::done(int code) {
  if (closing_) return;
  closing_ = true;
  fade_->stop();
  // Starts from the current opacity: a dialog closed at 0.4 of its fade-in goes from 0.4 to 0
  // without a jump to full.
  fade_->setStartValue(opacity_->opacity());
  fade_->setEndValue(0.0);
  fade_->setDuration(100);
  fade_->disconnect(this);
  connect(fade_, &QPropertyAnimation::finished, this, [this, code] {
    // The result code and QDialog's own finishing signals come only after the fade, about 100 ms
    // after the call.
    QDialog::done(code);
    if (testAttribute(Qt::WA_DeleteOnClose)) deleteLater();
  });
  fade_->start();
}

void MaskDialogBase::resizeEvent(QResizeEvent* e) {
  windowMask->resize(e->size());
  QDialog::resizeEvent(e);
}

// A resize of the window resizes the overlay, whose resizeEvent then resizes the mask. The event
// is passed on to the base, not swallowed.
bool MaskDialogBase::eventFilter(QObject* obj, QEvent* e) {
  if (obj == watched_window_ && e->type() == QEvent::Resize) resize(static_cast<QResizeEvent*>(e)->size());
  return QDialog::eventFilter(obj, e);
}

// ---------------------------------------------------------------- MessageBoxInfo

namespace {

// The selectors match the object names set in the two constructors; a name changed on one side
// only loses its rules without any message.
const char* const kDialogStyle = R"(
#centerWidget {
  background-color: rgb(249, 249, 249);
  border: 1px solid rgb(200, 200, 200);
  border-radius: 10px;
}
#titleLabel {
  background: transparent;
  color: black;
  font-size: 20px;
  font-weight: 600;
}
#contentLabel {
  background: transparent;
  color: black;
  font-size: 14px;
}
#buttonGroup {
  background-color: rgb(243, 243, 243);
  border-top: 1px solid rgb(229, 229, 229);
  border-left: none;
  border-right: none;
  border-bottom: none;
  border-bottom-left-radius: 10px;
  border-bottom-right-radius: 10px;
}
#yesButton {
  color: white;
  background-color: rgb(0, 120, 212);
  border: 1px solid rgb(0, 103, 192);
  border-radius: 5px;
  padding: 5px 12px;
  font-size: 14px;
}
#yesButton:hover { background-color: rgb(16, 132, 222); }
#yesButton:pressed { background-color: rgb(0, 95, 184); }
#cancelButton {
  color: black;
  background-color: rgb(251, 251, 251);
  border: 1px solid rgb(213, 213, 213);
  border-radius: 5px;
  padding: 5px 12px;
  font-size: 14px;
}
#cancelButton:hover { background-color: rgb(246, 246, 246); }
#cancelButton:pressed { background-color: rgb(240, 240, 240); }
)";

}  // namespace

MessageBoxInfo::MessageBoxInfo(const QString& title, const QString& content, QWidget& parent)
    : MaskDialogBase(parent), content_(content) {
  // The box deletes itself after the closing fade, so it must be created with new, and a plain
  // pointer to it must not be used after that.
  setAttribute(Qt::WA_DeleteOnClose);

  titleLabel = new QLabel(title, widget);
  titleLabel->setObjectName(QStringLiteral("titleLabel"));
  contentLabel = new QLabel(widget);
  contentLabel->setObjectName(QStringLiteral("contentLabel"));
  buttonGroup = new QFrame(widget);
  buttonGroup->setObjectName(QStringLiteral("buttonGroup"));
  buttonGroup->setFixedHeight(81);
  yesButton = new QPushButton(QStringLiteral("确定"), buttonGroup);
  yesButton->setObjectName(QStringLiteral("yesButton"));
  cancelButton = new QPushButton(QStringLiteral("取消"), buttonGroup);
  cancelButton->setObjectName(QStringLiteral("cancelButton"));
  for (QPushButton* b : {yesButton, cancelButton}) {
    b->setCursor(Qt::PointingHandCursor);
    b->setAttribute(Qt::WA_MacShowFocusRect, false);
  }
  yesButton->setFocus();

  vBoxLayout = new QVBoxLayout(widget);
  vBoxLayout->setSpacing(0);
  vBoxLayout->setContentsMargins(0, 0, 0, 0);
  textLayout = new QVBoxLayout();
  textLayout->setSpacing(12);
  textLayout->setContentsMargins(24, 24, 24, 24);
  textLayout->addWidget(titleLabel, 0, Qt::AlignTop);
  textLayout->addWidget(contentLabel, 0, Qt::AlignTop);
  vBoxLayout->addLayout(textLayout, 1);
  vBoxLayout->addWidget(buttonGroup, 0, Qt::AlignBottom);
  buttonLayout = new QHBoxLayout(buttonGroup);
  buttonLayout->setSpacing(12);
  buttonLayout->setContentsMargins(24, 24, 24, 24);
  buttonLayout->addWidget(yesButton, 1, Qt::AlignVCenter);
  buttonLayout->addWidget(cancelButton, 1, Qt::AlignVCenter);
  widget->setStyleSheet(QString::fromUtf8(kDialogStyle));
  // Measure the texts in the fonts of the style sheet, not the default ones.
  ensurePolished();

  // accept() only starts the fade, so the box still exists when yesSignal goes out, and listeners
  // run while it is fading. The cancel button works the same way.
  connect(yesButton, &QPushButton::clicked, this, [this] {
    accept();
    emit yesSignal();
  });
  connect(cancelButton, &QPushButton::clicked, this, [this] {
    reject();
    emit cancelSignal();
  });

  // adjust_text reads the title's width, so the title has to be sized first.
  titleLabel->adjustSize();
  adjust_text();

  setShadowEffect(60, QPointF(0, 10), QColor(0, 0, 0, 50));
  setMaskColor(QColor(0, 0, 0, 76));
  // The base added the panel without an alignment, which would let it fill the overlay; added
  // again with AlignCenter it keeps its own size in the middle.
  _hBoxLayout->removeWidget(widget);
  _hBoxLayout->addWidget(widget, 1, Qt::AlignCenter);
  buttonGroup->setMinimumWidth(280);

  // The panel fits its texts: 24 on each side, the bottom margin and the buttons below.
  titleLabel->adjustSize();
  contentLabel->adjustSize();
  const int content_top =
      textLayout->contentsMargins().top() + titleLabel->height() + textLayout->spacing();
  // Never narrower than the button row within the panel's border: a short text
  // would cut "取消" off.
  const QMargins border = widget->contentsMargins();
  const int row = buttonGroup->minimumWidth() + border.left() + border.right();
  // The 105 is the bottom margin of 24 plus the button row of 81. A title 27 high and a text 40
  // high give 24 + 27 + 12 + 40 + 105 = 208. A text 300 wide gives 348, while one 100 wide gives
  // 148 and is raised to the button row's width.
  widget->setFixedSize(std::max(std::max(contentLabel->width(), titleLabel->width()) + 48, row),
                       content_top + contentLabel->height() + 105);
  // show() does not wait, so the caller gets a box already on screen and learns the answer from
  // the signals.
  show();
  raise();
}

void MessageBoxInfo::adjust_text() {
  QWidget* win = parentWidget() ? parentWidget()->window() : nullptr;
  const int w = std::max(titleLabel->width(), win ? win->width() : 0);
  // Wraps from the untouched content_, not from the label's text, so lines broken for a narrow
  // window can join again in a wider one.
  contentLabel->setText(wrap_text(content_, wrap_width_cells(w)));
  contentLabel->adjustSize();
}

bool MessageBoxInfo::eventFilter(QObject* obj, QEvent* e) {
  // The filter installed by the base also serves this class; the text is wrapped again before the
  // base resizes the overlay.
  if (parentWidget() && obj == parentWidget()->window() && e->type() == QEvent::Resize) adjust_text();
  return MaskDialogBase::eventFilter(obj, e);
}

// ---------------------------------------------------------------- MessageBoxWindow

MessageBoxWindow::MessageBoxWindow(const QString& text, QWidget* parent) : QDialog(parent) {
  setupUi(this);
  setModal(false);
  setWindowFlags(Qt::FramelessWindowHint);
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  label->setText(text);
  // setWindowFlags hides a widget, so showing must come after both flag calls.
  show();
}

// ---------------------------------------------------------------- text wrapping

int text_cells(char32_t c) {
  // East Asian Wide and Fullwidth ranges.
  static constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
      {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
      {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
      {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
      {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
      {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
      {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
      {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
      {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
      {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
      {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
      {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  // Both ends belong to a range: U+4E2D lies between 0x4E00 and 0x9FFF and takes 2 cells, "a"
  // takes 1. Zero-width characters outside the table count as 1 as well.
  for (const auto& [lo, hi] : kWide)
    if (c >= lo && c <= hi) return 2;
  return 1;
}

// Reckons 9 pixels to a cell: a width of 540 gives 60 cells, 180 gives 20 and is raised to 30, and
// 1800 gives 200 and is cut to 100.
double wrap_width_cells(int width) { return std::clamp(width / 9.0, 30.0, 100.0); }

// Fills lines greedily, one paragraph at a time, and keeps the line breaks already in the text.
// Words of narrow characters stay whole where they fit, while a line may break beside any wide
// character.
QString wrap_text(const QString& text, double cells) {
  QStringList out_lines;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (const QString& para : paragraphs) {
    // Works on whole code points, so a character stored as a surrogate pair is measured once and
    // never split.
    const QList<uint> cps = para.toUcs4();
    // Tokens: a run of spaces, one wide character, or a run of other characters.
    struct Token {
      std::u32string text;
      int cells = 0;
      bool space = false;
    };
    std::vector<Token> tokens;
    for (uint u : cps) {
      const char32_t c = u;
      const bool space = c == U' ' || c == U'\t';
      const int w = text_cells(c);
      if (!tokens.empty()) {
        Token& b = tokens.back();
        const bool narrow_word = !b.space && text_cells(b.text.back()) == 1;
        // "ab 中文c" becomes "ab", " ", "中", "文" and "c": a wide character never joins, nor does a
        // narrow one that follows it. What does join is one cell wide, so adding 1 is exact.
        if ((space && b.space) || (!space && w == 1 && narrow_word)) {
          b.text += c;
          b.cells += 1;
          continue;
        }
      }
      tokens.push_back(Token{std::u32string(1, c), w, space});
    }
    std::u32string line;
    double width = 0;
    auto flush = [&] {
      // Spaces before a break would only widen the line unseen, so they are dropped.
      while (!line.empty() && (line.back() == U' ' || line.back() == U'\t')) {
        line.pop_back();
      }
      out_lines << QString::fromUcs4(line.data(), static_cast<qsizetype>(line.size()));
      line.clear();
      width = 0;
    };
    for (const Token& t : tokens) {
      if (t.space) {
        // Spaces never open a line, so a paragraph's indentation is lost too.
        if (line.empty()) continue;
        // A run of spaces that does not fit ends the line and is itself swallowed.
        if (width + t.cells > cells) {
          flush();
          continue;
        }
        line += t.text;
        width += t.cells;
        continue;
      }
      if (width + t.cells <= cells) {
        line += t.text;
        width += t.cells;
        continue;
      }
      // With 30 cells and 25 used, a word of 8 moves to a new line, where the loop below places it
      // whole. A word of 70 comes out as 30, 30 and 10.
      if (!line.empty()) flush();
      // A word longer than a line is broken inside.
      for (char32_t c : t.text) {
        const int w = text_cells(c);
        // The test for an empty line lets a character wider than the whole line stand alone
        // instead of producing a blank line before it.
        if (width + w > cells && !line.empty()) flush();
        line += c;
        width += w;
      }
    }
    // Runs for an empty paragraph as well, so "a\n\nb" keeps its blank line.
    flush();
  }
  return out_lines.join(QLatin1Char('\n'));
}

}  // namespace pixorant
