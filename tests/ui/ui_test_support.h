#pragma once
// What widget tests share: a translator that records every text a form asks for, a
// trap for Qt's warnings, and a look at a widget's pixels.

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <QWidget>

#include <vector>

namespace pixorant::uitest {

// One text that a form handed to the translator.
struct TranslatedText {
  QString context;
  QString source;
  QString disambiguation;
};

// Installed on the application for its lifetime; records each lookup in order and
// translates nothing. isEmpty() is false, or Qt would skip it.
class RecordingTranslator : public QTranslator {
 public:
  RecordingTranslator() { QCoreApplication::installTranslator(this); }
  ~RecordingTranslator() override { QCoreApplication::removeTranslator(this); }

  bool isEmpty() const override { return false; }

  QString translate(const char* context, const char* source, const char* disambiguation = nullptr,
                    int n = -1) const override {
    QMutexLocker lock(&mutex_);
    texts_.push_back({QString::fromUtf8(context), QString::fromUtf8(source),
                      disambiguation ? QString::fromUtf8(disambiguation) : QString()});
    return {};
  }

  std::vector<TranslatedText> texts() const {
    QMutexLocker lock(&mutex_);
    return texts_;
  }
  QStringList sources() const {
    QStringList out;
    for (const auto& t : texts()) out << t.source;
    return out;
  }
  void clear() {
    QMutexLocker lock(&mutex_);
    texts_.clear();
  }

 private:
  mutable QMutex mutex_;
  mutable std::vector<TranslatedText> texts_;
};

// Collects every warning, critical and fatal message Qt prints while it lives (debug
// and info lines pass through).
class WarningTrap {
 public:
  WarningTrap() {
    instance() = this;
    previous_ = qInstallMessageHandler(&WarningTrap::handle);
  }
  ~WarningTrap() {
    qInstallMessageHandler(previous_);
    instance() = nullptr;
  }
  QStringList warnings() const {
    QMutexLocker lock(&mutex_);
    return warnings_;
  }

 private:
  static WarningTrap*& instance() {
    static WarningTrap* trap = nullptr;
    return trap;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    WarningTrap* trap = instance();
    if (trap && type != QtDebugMsg && type != QtInfoMsg) {
      QMutexLocker lock(&trap->mutex_);
      trap->warnings_ << message;
      return;
    }
    if (trap && trap->previous_) trap->previous_(type, context, message);
  }

  QtMessageHandler previous_ = nullptr;
  mutable QMutex mutex_;
  QStringList warnings_;
};

// The widget as it paints, at one device pixel per logical pixel.
inline QImage grab_image(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }

inline QColor pixel_at(QWidget& widget, int x, int y) { return grab_image(widget).pixelColor(x, y); }

}  // namespace pixorant::uitest
