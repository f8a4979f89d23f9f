/*
 * Lets the user choose how a new gallery is recognised, try that choice on one picture, and start
 * the gallery with it. The choice lives in main_body and checked_button_label: the constructor
 * restores both from the settings before it builds the radio groups, which are ticked from them,
 * and clicks write back to them. A trial copies what it needs and runs recognition_preview() on
 * the pool; trial_ numbers the trials so that a stale result is dropped on the GUI thread.
 * Starting the gallery saves the choice, closes the dialog and then emits the parameters.
 */
#include "ui/dialogs/main_body_window.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHideEvent>
#include <QPixmap>
#include <QRadioButton>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

#include "core/logger.h"
#include "ui/widgets/picture_state.h"
#include "core/settings.h"
#include "imaging/image_read_context.h"
#include "models/draw_boxes.h"
#include "settings/setting_manager.h"
#include "ui/dialogs/dialog_seams.h"

namespace pixorant {

namespace {

const QString kSettingKey = QStringLiteral("recognition_setting_value");

// The category's code: the table's entry, else `fallback`.
std::string category_code(const std::optional<QString>& label, const char* fallback) {
  // The fallback serves three cases: no label, a label the table does not answer for, and an
  // answer that is itself empty.
  if (!label) return fallback;
  const auto code = Settings::main_body_code(label->toStdString());
  return code && *code ? **code : std::string(fallback);
}

// True for every label but this one, and also when no category is chosen.
bool sub_class_of(const std::optional<QString>& label) { return !(label && *label == QStringLiteral("服装")); }

// The canonical path resolves links and "..", so two spellings of one folder compare equal. Qt
// answers an empty one for a path that does not exist; the cleaned absolute path stands in then.
QString resolved(const QString& folder) {
  const QFileInfo info(folder);
  const QString canonical = info.canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

}  // namespace

QImage recognition_preview(const std::string& image_path, const SubjectDetectFn& detect, const std::string& cid,
                           bool sub_class, std::string* error) {
  ImageOpenResult opened = open_rgb_image(image_path);
  if (!opened.ok()) {
    if (error) *error = opened.status.error;
    return {};
  }
  cv::Mat& img = opened.image;
  const QueryCrops crops = detect(img, cid, sub_class);
  if (!crops.coord) {
    if (error) *error = crops.error.empty() ? "detection gave no box text" : crops.error;
    return {};
  }
  if (!draw_boxes_on_image(img, *crops.coord, error)) return {};
  // The QImage borrows the matrix's pixels, so it must not outlive opened. The step is passed
  // because QImage otherwise expects rows padded to 4 bytes: a packed row of 601 pixels has 1803
  // bytes, where it would assume 1804.
  const QImage picture(img.data, img.cols, img.rows, static_cast<qsizetype>(img.step), QImage::Format_RGB888);
  return resize_images(picture, 400, error);
}

mainBodyWindow::mainBodyWindow(SubjectDetectFn detect, QString folder_, QStringList folder_picture_,
                               std::shared_ptr<DialogSeams> seams, const QString& setting_path, QWidget* parent)
    : QDialog(parent),
      folder(std::move(folder_)),
      folder_picture(std::move(folder_picture_)),
      detect_(std::move(detect)),
      seams_(std::move(seams)) {
  setupUi(this);
  setFixedSize(size());
  // The path goes in here, before get_setting_value() asks for the instance without one.
  SettingsManager::instance(setting_path);
  // Must precede the two group builders below, which tick their buttons from the restored values.
  get_setting_value();
  lineEdit->setText(folder);
  select_product_category();
  main_body_group();
  connect(select_image, &QPushButton::clicked, this, [this] { select_image_test(); });
  connect(add_gallery, &QPushButton::clicked, this, [this] { _add_gallery(); });
  connect(re_select, &QPushButton::clicked, this, [this] { re_select_folder(); });
}

mainBodyWindow::~mainBodyWindow() = default;

void mainBodyWindow::get_setting_value() {
  const QVariantMap saved = SettingsManager::instance().get_value(kSettingKey, QVariantMap()).toMap();
  if (saved.isEmpty()) {
    // Nothing saved yet: the dialog opens with subject recognition on, and with the
    // category a saved choice without one reads as, so that its first start goes.
    if (main_body) checked_button_label = QStringLiteral("所有主体(行业)");
    return;
  }
  // A saved map without this entry reads as subject recognition on.
  main_body = saved.contains("main_body") ? saved.value("main_body").toBool() : true;
  if (!saved.contains("main_body_name")) {
    checked_button_label = QStringLiteral("所有主体(行业)");
  } else {
    // Unlike a missing entry, a null or empty name means that no category was chosen, and it stays
    // that way.
    const QVariant name = saved.value("main_body_name");
    checked_button_label =
        name.isValid() && !name.isNull() && !name.toString().isEmpty() ? std::optional(name.toString()) : std::nullopt;
  }
}

void mainBodyWindow::save_setting_value() {
  QVariantMap saved;
  saved.insert("main_body", main_body);
  // Written even without a category, as an empty QVariant, since leaving the entry out would read
  // back as the default category.
  saved.insert("main_body_name", checked_button_label ? QVariant(*checked_button_label) : QVariant());
  SettingsManager::instance().set_value(kSettingKey, saved);
}

void mainBodyWindow::select_product_category() {
  radioGroup = new QButtonGroup(this);
  radioGroup->setExclusive(true);
  for (QRadioButton* button : groupBox->findChildren<QRadioButton*>()) radioGroup->addButton(button);
  // buttonClicked comes from clicks and not from setChecked(), so restoring the category below
  // does not run radioButtonChecked().
  connect(radioGroup, &QButtonGroup::buttonClicked, this, [this](QAbstractButton*) { radioButtonChecked(); });
  // The restored category shows as chosen.
  if (main_body) check_category_radio(checked_button_label);
  disableOrAbleButtonGroup();
}

void mainBodyWindow::check_category_radio(const std::optional<QString>& label) {
  // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while the
  // ticks are set. Without a label, or with one that matches no button, none stays checked.
  radioGroup->setExclusive(false);
  for (QAbstractButton* button : radioGroup->buttons()) button->setChecked(label && button->text() == *label);
  radioGroup->setExclusive(true);
}

void mainBodyWindow::main_body_group() {
  mainBodyGroup = new QButtonGroup(this);
  mainBodyGroup->setExclusive(true);
  // on_radio_button_clicked() tells the two buttons apart by these ids, 1 for subject recognition
  // and 0 for whole pictures.
  mainBodyGroup->addButton(radioButton_main_body, 1);
  mainBodyGroup->addButton(radioButton_no_main_body, 0);
  connect(mainBodyGroup, &QButtonGroup::buttonClicked, this,
          [this](QAbstractButton* button) { on_radio_button_clicked(button); });
  (main_body ? radioButton_main_body : radioButton_no_main_body)->setChecked(true);
}

void mainBodyWindow::on_radio_button_clicked(QAbstractButton* button) {
  if (mainBodyGroup->id(button) == 1) {
    main_body = true;
  } else {
    main_body = false;
    // The category is forgotten, not just hidden: after switching back to subject recognition the
    // user has to choose one again before starting or testing.
    checked_button_label.reset();
    check_category_radio(std::nullopt);  // the cleared choice no longer looks chosen
  }
  disableOrAbleButtonGroup();
}

void mainBodyWindow::disableOrAbleButtonGroup() { groupBox->setEnabled(main_body); }

void mainBodyWindow::radioButtonChecked() {
  QAbstractButton* button = radioGroup->checkedButton();
  if (!button) return;
  // The button's text is itself the key: it is saved, compared on restore and looked up for the
  // category's code, so a changed caption in the form changes all three.
  checked_button_label = button->text();
  // Once a test picture has been chosen, each further category click tries it again with the new
  // category.
  if (image_path) show_image();
}

void mainBodyWindow::_add_gallery() {
  try {
    // Only subject recognition needs a category. For whole pictures the label is empty, which
    // gives cid "100", a null main_body_name and sub_class true.
    if (main_body && !checked_button_label) {
      seams_->notice(*this, QStringLiteral("提示"), QStringLiteral("请选择主体类别再开始识别"));
      return;
    }
    ordered_json recognition_param = ordered_json::object();
    recognition_param["cid"] = category_code(checked_button_label, "100");
    recognition_param["main_body_name"] =
        checked_button_label ? ordered_json(checked_button_label->toStdString()) : ordered_json(nullptr);
    recognition_param["sub_class"] = sub_class_of(checked_button_label);
    recognition_param["main_body"] = main_body;
    recognition_param["color"] = color;
    recognition_param["folder"] = resolved(folder).toStdString();
    recognition_param["scan_or_in"] = "in";
    save_setting_value();
    // Closing hides the dialog, which also drops a running trial, and receivers called directly by
    // the signal find it already closed.
    close();
    emit add_gallery_info(recognition_param);
  } catch (const std::exception& e) {
    app_log().error(std::string("starting the gallery failed: ") + e.what());
  }
}

void mainBodyWindow::re_select_folder() {
  try {
    const QString answer = seams_->existing_directory(this, QStringLiteral("选择文件夹"), folder);
    if (answer.isEmpty()) return;
    if (QDir(answer).isRoot()) {
      seams_->notice(*this, QStringLiteral("提示"), QStringLiteral("盘符识别困难，请选择文件夹"));
      return;
    }
    const QString chosen = resolved(answer);
    for (const QString& gallery : folder_picture) {
      const QString g = resolved(gallery);
      // The added '/' keeps the match to whole folder names: with a gallery "/pics/cats",
      // "/pics/cats/old" is refused but "/pics/cats2" is accepted. Both sides are resolved first,
      // so a link into a gallery is caught as well.
      if (chosen == g || chosen.startsWith(g.endsWith('/') ? g : g + '/')) {
        seams_->notice(*this, QStringLiteral("提示"),
                       QStringLiteral("选择的文件夹已经存在，或者是某个文件夹的子文件夹，请重新选择"));
        return;
      }
    }
    folder = chosen;
    lineEdit->setText(folder);
  } catch (const std::exception& e) {
    app_log().error(std::string("choosing another folder failed: ") + e.what());
  }
}

void mainBodyWindow::select_image_test() {
  try {
    if (!checked_button_label || checked_button_label->isEmpty()) {
      seams_->notice(*this, QStringLiteral("提示"), QStringLiteral("请先选择主体类别再测试"));
      return;
    }
    QString start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Falls back to the home folder when there is no desktop folder to start in.
    if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
    const QString filter =
        QStringLiteral("图片文件 (%1);").arg(QString::fromStdString(Settings::ALLOWED_IMAGE_FORMATS));
    const QString file = seams_->open_file_name(this, QStringLiteral("选择图片"), start, filter);
    // Cancelling leaves image_path as it was, so an earlier test picture stays in use for later
    // category clicks.
    if (file.isEmpty()) {
      seams_->notice(*this, QStringLiteral("提示"), QStringLiteral("请选择图片"));
      return;
    }
    image_path = file;
    show_image();
  } catch (const std::exception& e) {
    app_log().error(std::string("choosing a test picture failed: ") + e.what());
  }
}

void mainBodyWindow::show_image() {
  if (!image_path || !detect_) return;
  // The number, path, code and flag are fixed here on the GUI thread; clicks made while the
  // detection runs cannot change the trial under way.
  const int trial = ++trial_;
  const std::string path = image_path->toStdString();
  const std::string cid = category_code(checked_button_label, "-2");
  const bool sub_class = sub_class_of(checked_button_label);
  auto* watcher = new QFutureWatcher<QImage>(this);
  // Connected before setFuture() so that a quick end is not missed. The watcher is a child of the
  // dialog, so if the dialog is destroyed first this handler never runs. Deletion is requested
  // first because each early return below must release the watcher too.
  connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, trial, path] {
    watcher->deleteLater();
    if (trial != trial_ || !isVisible()) return;  // a later trial or a closed dialog
    const QImage preview = watcher->result();
    if (preview.isNull()) return;                 // the former preview stays
    label->setPixmap(QPixmap::fromImage(preview));
    emit preview_shown();
  });
  // The task holds its own copy of the function and captures no dialog pointer, so it can finish
  // after the dialog is gone.
  SubjectDetectFn detect = detect_;
  watcher->setFuture(QtConcurrent::run([detect, path, cid, sub_class] {
    try {
      std::string error;
      QImage preview = recognition_preview(path, detect, cid, sub_class, &error);
      if (preview.isNull()) app_log().warning("recognition preview of " + path + ": " + error);
      return preview;
    } catch (const std::exception& e) {
      // Caught inside the task, since an escaping exception would be thrown again by
      // watcher->result() on the GUI thread; a null image stands for failure instead.
      app_log().error("recognition preview of " + path + " failed: " + e.what());
      return QImage();
    }
  }));
}

void mainBodyWindow::hideEvent(QHideEvent* event) {
  // The visibility test in show_image() alone would let an old result through if the dialog were
  // shown again before the detection ended.
  ++trial_;  // a closed dialog drops the trial that is still running
  QDialog::hideEvent(event);
}

}  // namespace pixorant
