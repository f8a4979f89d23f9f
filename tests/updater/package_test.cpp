/*
 * Checks what the updater accepts as a package, from single names up to a whole zip. The first
 * tests call the name and list helpers directly; the later ones write a zip into an InstallFixture
 * and pass it to preflight with a figure for the free space. preflight either refuses with an
 * error text or returns a plan of files, deletions and paths to back up; no install is run here.
 */
#include "updater/package.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "updater/updater_support.h"

using namespace pixorant::updater;
using namespace pixorant::testsupport;

// Backslashes count as separators, and a leading slash or drive is dropped. A ".." removes the
// part before it, or nothing at the top: a\..\..\b loses a, ignores the second ".." and ends as b.
// A name with nothing left comes back empty.
TEST(CleanMemberName, KeepsEveryMemberInsideTheExtractionFolder) {
  struct Case {
    const char* name;
    const char* clean;
  };
  const Case cases[] = {
      {"lib/core.so", "lib/core.so"},
      {"../x", "x"},
      {"/abs/y", "abs/y"},
      {"C:/w/z", "w/z"},
      {"a\\..\\..\\b", "b"},
      {"./a//b/./c", "a/b/c"},
      {"d:\\win\\f.txt", "win/f.txt"},
      {"../../", ""},
      {"\xE5\x9B\xBE\xE7\x89\x87/\xE8\xAF\xB4\xE6\x98\x8E.txt", "\xE5\x9B\xBE\xE7\x89\x87/\xE8\xAF\xB4\xE6\x98\x8E.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_member_name(c.name), c.clean) << c.name;
}

// A climbing entry is refused here, not cut back as a member name is. lib/../readme.txt stays
// inside and becomes readme.txt, but lib/../../x goes one level too high. The installation folder
// itself, written as ".", is refused too.
TEST(CleanListEntry, RefusesWhatLeavesTheInstallation) {
  struct Case {
    const char* entry;
    const char* clean;  // nullptr: refused
  };
  const Case cases[] = {
      {"readme.txt", "readme.txt"},
      {"  lib\\core.so \t", "lib/core.so"},
      {"lib/../readme.txt", "readme.txt"},
      {"../outside", nullptr},
      {"lib/../../x", nullptr},
      {"/etc/passwd", nullptr},
      {"\\server\\x", nullptr},
      {"C:\\x", nullptr},
      {"c:x", nullptr},
      {".", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = clean_list_entry(c.entry, &error);
    if (c.clean) {
      ASSERT_TRUE(got) << c.entry << ": " << error;
      EXPECT_EQ(got->generic_string(), c.clean) << c.entry;
    } else {
      EXPECT_FALSE(got) << c.entry;
      EXPECT_FALSE(error.empty()) << c.entry;
    }
  }
}

// A lone \r ends a line just as \n and \r\n do, and the last line counts without an ending.
TEST(ListLines, StrictUtf8TrimmedWithoutBlankLines) {
  std::string error;
  auto lines = list_lines(" a.txt \r\n\r\n\tb/c.txt\rd\n   \n\xE4\xB8\xAD.txt", &error);
  ASSERT_TRUE(lines) << error;
  EXPECT_EQ(*lines, (std::vector<std::string>{"a.txt", "b/c.txt", "d", "\xE4\xB8\xAD.txt"}));
  // GBK bytes for a Chinese name are not UTF-8.
  EXPECT_FALSE(list_lines("\xD6\xD0.txt\n", &error));
}

namespace {

struct Refusal {
  const char* what;
  std::vector<ZipMember> members;
  // Part of the expected error text, so that a package refused on some other ground fails the
  // test.
  const char* reason;
};

std::vector<Refusal> refusals() {
  const ZipMember list{"deleted_files.txt", ""};
  const ZipMember ok{"new.txt", "new"};
  // Adds a top-level list, empty by default, so that a case about a member is not refused for
  // lacking one.
  auto with_list = [&](std::vector<ZipMember> m, const std::string& list_text = "") {
    m.push_back({"deleted_files.txt", list_text});
    return m;
  };
  // Names are judged after cleaning: ../backup_.new/x becomes backup_.new/x and is then caught as
  // one of the updater's own folders. One bad list entry is enough, as with readme.txt followed by
  // lib.
  return {
      {"a link member", with_list({{"evil", "/etc/passwd", S_IFLNK | 0777}}), "is a link"},
      {"a pipe member", with_list({{"fifo", "", S_IFIFO | 0644}}), "not a regular file"},
      {"a member in temp_update", with_list({ok, {"temp_update/x", "x"}}), "own folders"},
      {"a member in backup_", with_list({{"backup_/readme.txt", "x"}}), "own folders"},
      {"a member in backup_.new", with_list({{"../backup_.new/x", "x"}}), "own folders"},
      {"a member over a folder", with_list({{"lib", "x"}}), "replace a folder"},
      {"a member through a link outside", with_list({{"out/victim.txt", "x"}}), "outside the installation"},
      {"a member through a file", with_list({{"readme.txt/x", "x"}}), "passes through a file"},
      {"no list", {ok}, "no top-level"},
      {"a list only in a folder", {ok, {"docs/deleted_files.txt", ""}}, "no top-level"},
      {"a list entry outside", with_list({ok}, "../outside/victim.txt\n"), "leaves the installation"},
      {"an absolute list entry", with_list({ok}, (std::string("/") + "etc/hostname\n")), "is absolute"},
      {"a drive list entry", with_list({ok}, "C:\\x\n"), "names a drive"},
      {"a list entry through a link outside", with_list({ok}, "out/victim.txt\n"), "outside the installation"},
      {"a list entry in the backup", with_list({ok}, "backup_/x\n"), "own folders"},
      {"a list entry that is a folder", with_list({ok}, "readme.txt\nlib\n"), "is a folder"},
      {"a list that is not UTF-8", with_list({ok}, "\xB2\xE2\xCA\xD4.txt\n"), "not UTF-8"},
  };
}

}  // namespace

TEST(Preflight, RefusedPackagesChangeNothing) {
  for (const auto& c : refusals()) {
    InstallFixture f;
    ASSERT_TRUE(write_zip(f.package(), c.members)) << c.what;
    // Taken after the zip is written, so that the package itself does not show up as a change.
    const Snapshot before = snapshot(f.root), outside = snapshot(f.outside);
    auto r = preflight(f.root, f.package(), 1ull << 40);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.what << ": " << r.error;
    EXPECT_EQ(snapshot(f.root), before) << c.what;
    EXPECT_EQ(snapshot(f.outside), outside) << c.what;
  }
}

TEST(Preflight, RefusesEncryptedDamagedMissingAndTooLargePackages) {
  InstallFixture f;
  const std::vector<ZipMember> good{{"new.txt", "new"}, {"deleted_files.txt", ""}};
  ASSERT_TRUE(write_zip(f.package(), good));
  EXPECT_TRUE(preflight(f.root, f.package(), 1ull << 40).ok);
  // Not enough room for backup and extraction.
  EXPECT_FALSE(preflight(f.root, f.package(), 1000).ok);

  write_file(f.package(), "this is no zip");
  EXPECT_FALSE(preflight(f.root, f.package(), 1ull << 40).ok);
  EXPECT_FALSE(preflight(f.root, f.root / "update_zip_folder" / "missing.zip", 1ull << 40).ok);

  // libzip can be built without AES; the 1 asks whether it can encrypt, which write_zip needs
  // here.
  if (zip_encryption_method_supported(ZIP_EM_AES_256, 1)) {
    ASSERT_TRUE(write_zip(f.package(), {{"new.txt", "new", S_IFREG | 0644, false, false, true},
                                        {"deleted_files.txt", ""}}));
    auto r = preflight(f.root, f.package(), 1ull << 40);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("encrypted"), std::string::npos) << r.error;
  }
}

TEST(Preflight, PlansTheMembersListAndWhatTheBackupMustKeep) {
  InstallFixture f;
  ASSERT_TRUE(write_zip(f.package(), {{"bin/run", "x", S_IFREG | 0750},
                                      {"plain.txt", "y", std::nullopt},
                                      {"data/settings.ini", "new settings"},
                                      {"empty/", "", S_IFDIR | 0755, true},
                                      {"deleted_files.txt", "data/user.db\nmissing.txt\n"}}));
  auto r = preflight(f.root, f.package(), 1ull << 40);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.plan.files.size(), 4u);  // the folder member carries nothing
  // Modes come out as 0755 or 0644: the executable 0750 becomes 0755. A member stored without a
  // mode has none in the plan.
  EXPECT_EQ(r.plan.files[0].mode, 0755u);
  EXPECT_FALSE(r.plan.files[1].mode);
  EXPECT_EQ(r.plan.files[2].mode, 0644u);
  EXPECT_EQ(r.plan.deletions, (std::vector<fs::path>{"data/user.db", "missing.txt"}));
  // Only a path that exists and would be overwritten or deleted needs a backup. missing.txt stays
  // in deletions but has nothing to keep, and bin/run and plain.txt are new.
  EXPECT_EQ(r.plan.keep, (std::vector<fs::path>{"data/settings.ini", "data/user.db"}));
}

// The encoding is chosen per member, so one zip can mix both. Byte 0x82 is é in code page 437 and
// comes out as the UTF-8 bytes C3 A9.
TEST(Preflight, NamesWithoutTheUtf8FlagAreCodePage437) {
  InstallFixture f;
  ZipMember legacy{"caf\x82.txt", "x"};
  legacy.cp437 = true;
  ASSERT_TRUE(write_zip(f.package(), {legacy, {"\xE4\xB8\xAD.txt", "y"}, {"deleted_files.txt", ""}}));
  auto r = preflight(f.root, f.package(), 1ull << 40);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.plan.files.size(), 3u);
  EXPECT_EQ(r.plan.files[0].name, "caf\xC3\xA9.txt");  // é
  EXPECT_EQ(r.plan.files[1].name, "\xE4\xB8\xAD.txt");
}
