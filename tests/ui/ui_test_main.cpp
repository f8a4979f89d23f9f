// Entry of every widget test program: one QApplication for the whole run, with the
// resource bundle registered before any form is built.
#include <QApplication>

#include <gtest/gtest.h>

#include "pixorant_resources.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  pixorant::init_resources();
  return RUN_ALL_TESTS();
}
