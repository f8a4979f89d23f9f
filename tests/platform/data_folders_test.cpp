/*
 * Checks that data paths on drive D turn into folders under the user's data folder, and that the
 * installation folder is the one holding the running test binary.
 */
#include "platform/data_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/settings.h"

using namespace pixorant;

TEST(DataFolders, DriveDMovesUnderTheUsersDataFolder) {
  setenv("XDG_DATA_HOME", "/home/tester/.local/share", 1);
  EXPECT_EQ(platform::default_data_folder(Settings::all_data_folder), "/home/tester/.local/share/Pixorant");
  EXPECT_EQ(platform::default_data_folder(Settings::temp_folder), "/home/tester/.local/share/Pixorant/temp_folder");
  // A lower-case drive letter matches too, and the backslashes become slashes.
  EXPECT_EQ(platform::default_data_folder("d:\\Pixorant\\thumbnail_folder"),
            "/home/tester/.local/share/Pixorant/thumbnail_folder");
  EXPECT_EQ(platform::default_data_folder("/srv/pictures"), "/srv/pictures");
  unsetenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME unset, the base falls back to .local/share under HOME.
  setenv("HOME", "/home/other", 1);
  EXPECT_EQ(platform::default_data_folder("D:\\Pixorant\\data_index_folder"),
            "/home/other/.local/share/Pixorant/data_index_folder");
}

TEST(DataFolders, InstallationFolderIsTheExecutablesFolder) {
  const auto dir = platform::installation_dir();
  EXPECT_TRUE(std::filesystem::exists(dir / "platform_tests"));
  const auto before = std::filesystem::current_path();
  // Moves away first, so that the equality below can only come from enter_installation_dir().
  std::filesystem::current_path("/");
  EXPECT_TRUE(platform::enter_installation_dir());
  EXPECT_EQ(std::filesystem::current_path(), dir);
  std::filesystem::current_path(before);
}
