#pragma once
// Dialog seams for tests: answers queued by the test, every box recorded.

#include <QString>
#include <QStringList>

#include <deque>

#include "ui/dialogs/dialog_seams.h"

namespace pixorant::uitest {

class FakeDialogSeams : public DialogSeams {
 public:
  std::deque<QString> directories;  // answers of existing_directory, in turn ("" = cancel)
  std::deque<QString> files;        // answers of open_file_name
  bool yes = false;                 // the answer of every question
  QStringList shown;                // "title|text" of every notice and message
  QStringList questions;
  QStringList question_titles;      // the titles of the questions asked with one
  QStringList opened;
  QStringList starts;               // starting folders of the file dialogs
  QStringList filters;

  QString existing_directory(QWidget*, const QString&, const QString& start) override {
    starts << start;
    if (directories.empty()) return {};
    QString d = directories.front();
    directories.pop_front();
    return d;
  }
  QString open_file_name(QWidget*, const QString&, const QString& start, const QString& filter) override {
    starts << start;
    filters << filter;
    if (files.empty()) return {};
    QString f = files.front();
    files.pop_front();
    return f;
  }
  void notice(QWidget&, const QString& title, const QString& text) override { shown << title + "|" + text; }
  void message(QWidget*, const QString& title, const QString& text) override { shown << title + "|" + text; }
  void ask_yes_no(QWidget*, const QString& text, std::function<void()> on_yes) override {
    questions << text;
    if (yes && on_yes) on_yes();
  }
  void ask_yes_no(QWidget* parent, const QString& title, const QString& text, std::function<void()> on_yes) override {
    question_titles << title;
    ask_yes_no(parent, text, std::move(on_yes));
  }
  void open_folder(const QString& path) override { opened << path; }
};

}  // namespace pixorant::uitest
