#include <QProcess>
#include <QStringList>

#include <set>

#include <gtest/gtest.h>

#include "search_db_fixture.h"

using namespace pixorant;
using namespace pixorant::test;

namespace {

class BuildProcessesTest : public SearchDbTest {};

}  // namespace

// A scan's build and a rebuild of another gallery run in two processes at the same
// time; both read, change and write "0.index", and neither may lose the other's entries.
TEST_F(BuildProcessesTest, TwoBuildsAtOnceKeepEveryEntry) {
  constexpr int kRows = 300;
  const std::string a = gallery("gallery-a");
  const std::string b = gallery("gallery-b");
  for (int i = 0; i < kRows; ++i) {
    add_picture(a, 1000 + i, feature_text({axis(i % 512)}));
    add_picture(b, 5000 + i, feature_text({axis((i + 7) % 512), axis((i + 8) % 512)}));
  }
  sql.reset();  // the children open the file themselves

  auto start = [&](const std::string& folder, const std::string& id) {
    auto p = std::make_unique<QProcess>();
    p->setProgram(QString::fromUtf8(SEARCH_BUILD_HELPER));
    p->setArguments({QString::fromStdString(root.file("keys.ini")), QString::fromStdString(db_path()),
                     QString::fromStdString(folder), QString::fromStdString(index_file(id)),
                     QString::fromStdString(index_file("0"))});
    p->start();
    return p;
  };
  auto first = start(a, "aaaa");
  auto second = start(b, "bbbb");
  for (auto* p : {first.get(), second.get()}) {
    ASSERT_TRUE(p->waitForFinished(120000));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
  }
  EXPECT_EQ(ids_in(index_file("aaaa")).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(ids_in(index_file("bbbb")).size(), static_cast<size_t>(2 * kRows));
  const auto all = ids_in(index_file("0"));
  EXPECT_EQ(all.size(), static_cast<size_t>(3 * kRows));
  std::set<faiss::Index::idx_t> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(2 * kRows));
}
