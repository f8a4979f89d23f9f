#pragma once
// The dialog between choosing a folder to add as a gallery and its first scan: whole
// pictures or subject recognition with one of 18 categories, a trial of the choice on
// a test picture (detected on the pool; only the latest trial shows), another folder
// ("重选"), and "开始识别", which remembers the choice and hands on the new gallery's
// recognition parameters.

#include <QButtonGroup>
#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "core/text_forms.h"
#include "search/query_features.h"
#include "ui/forms/main_body_gallery_form.h"

namespace pixorant {

class DialogSeams;

// The search engine's subject detection (Search::main_body_detect); called on a pool
// thread, so it must be safe there and outlive the dialog's last trial.
using SubjectDetectFn = std::function<QueryCrops(const cv::Mat& img, const std::string& cid, bool sub_class)>;

// The trial picture: the file read upright, its subjects framed in green, fitted into
// a transparent 400 x 400 square. A null picture (with the reason) when the file
// cannot be read, detection gives no box text or the picture cannot be fitted.
QImage recognition_preview(const std::string& image_path, const SubjectDetectFn& detect, const std::string& cid,
                           bool sub_class, std::string* error = nullptr);

class mainBodyWindow : public QDialog, public Ui_main_body_gallery {
  Q_OBJECT
 public:
  // `folder_picture` are the folders that already are galleries.
  mainBodyWindow(SubjectDetectFn detect, QString folder, QStringList folder_picture,
                 std::shared_ptr<DialogSeams> seams, const QString& setting_path = QStringLiteral("Setting.ini"),
                 QWidget* parent = nullptr);
  ~mainBodyWindow() override;

  void get_setting_value();
  void save_setting_value();
  void select_product_category();
  void main_body_group();
  void disableOrAbleButtonGroup();
  void radioButtonChecked();
  void _add_gallery();
  void re_select_folder();
  void select_image_test();
  void show_image();

  QString folder;
  const QStringList folder_picture;
  bool main_body = true;
  const bool color = false;
  std::optional<QString> checked_button_label;
  std::optional<QString> image_path;
  QButtonGroup* mainBodyGroup = nullptr;
  QButtonGroup* radioGroup = nullptr;

 signals:
  // The seven entries cid, main_body_name, sub_class, main_body, color, folder,
  // scan_or_in, in that order.
  void add_gallery_info(const pixorant::ordered_json& recognition_param);
  // A trial's picture is on the label (tests and the window's looks).
  void preview_shown();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void on_radio_button_clicked(QAbstractButton* button);
  void check_category_radio(const std::optional<QString>& label);

  SubjectDetectFn detect_;
  std::shared_ptr<DialogSeams> seams_;
  int trial_ = 0;  // the latest trial; an earlier one's result is dropped
};

}  // namespace pixorant
