// Every test binary runs with the variables the build sets for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(TestEnvironment, VariablesReachTheTests) {
  ASSERT_NE(std::getenv("QT_QPA_PLATFORM"), nullptr);
  EXPECT_EQ(std::string(std::getenv("QT_QPA_PLATFORM")), "offscreen");
  EXPECT_NE(std::getenv("PIXORANT_TEST_SOURCE_DIR"), nullptr);
  EXPECT_NE(std::getenv("PIXORANT_INSTALL_DIR"), nullptr);
}
