// The program's processes that read pictures (the window, the scan child) have a Qt
// application object. Without one, Qt's image plugin data lives in the library's own
// exit handlers, and a run that decoded on several threads now and then corrupted the
// heap at exit. The reading tests run as those processes do.
#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

class CoreApplication : public ::testing::Environment {
 public:
  void SetUp() override { app_ = new QCoreApplication(argc_, argv_); }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  int argc_ = 1;
  char name_[16] = "imaging_tests";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_core_application =
    ::testing::AddGlobalTestEnvironment(new CoreApplication);

}  // namespace
