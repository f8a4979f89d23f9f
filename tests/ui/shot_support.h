#pragma once
// What the picture-saving tools share: the folder argument and one saved grab.

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

#include <cstdio>
#include <optional>

namespace pixorant::uitest {

// The folder named by the first argument, made when missing; nullopt (with the
// usage line printed) when there is none or it cannot be made.
inline std::optional<QDir> shot_folder(int argc, char** argv, const char* tool) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", tool);
    return std::nullopt;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.exists() && !QDir().mkpath(folder.path())) return std::nullopt;
  return folder;
}

// Saves `widget` as it shows now as <folder>/<name>.png and says so.
inline bool save_shot(QWidget& widget, const QDir& folder, const QString& name) {
  QApplication::processEvents();
  const QString path = folder.filePath(name + ".png");
  const bool ok = widget.grab().save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  return ok;
}

}  // namespace pixorant::uitest
