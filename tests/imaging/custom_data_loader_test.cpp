/*
 * Drives CustomDataLoader over small picture files written to a temporary directory and checks
 * what comes out of a pass. Paths go in through a CustomDataset, worker threads read them, and the
 * test takes BatchData by range-for or next_batch until a batch says done or the iteration ends.
 * The parameterised runs compare the sequence of batch sizes and account for each path, either in
 * a batch or in its errors. The other tests cover reading order, detector input, matching of rows
 * to paths, and ending a pass early by the stop flag, close or destruction. The last one checks
 * collate_fn without a loader.
 */
#include "imaging/custom_data_loader.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_pictures.h"

namespace pixorant {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// Expected outline of one batch. A pass whose last batch is full ends without a done batch: eight
// pictures in fours give {4, false}, {4, false} and then the iteration stops.
struct Shape {
  std::size_t pictures;
  bool done;
};

struct RunCase {
  const char* name;
  int readable;
  int unreadable;
  int batch_size;
  // With 0 nothing is read: the pass is one empty done batch that names each path in its errors.
  int workers;
  bool shuffle;
  std::vector<Shape> batches;  // what the pass hands out, in order
};

class LoaderTest : public ::testing::Test {
 protected:
  // Picture i is (20 + i) x 10, so a source picture tells which file it came from.
  std::vector<std::string> make_files(int readable, int unreadable) {
    std::vector<std::string> paths;
    int r = 0, u = 0;
    // With 8 readable and 2 unreadable files the broken ones land at positions 2 and 5. Once one
    // kind is used up, the rest of the list is the other kind.
    while (r < readable || u < unreadable) {
      // Unreadable files are spread among the readable ones.
      if (u < unreadable && (r >= readable || (r + u) % 3 == 2)) {
        const std::string p = tmp_.file("broken-" + std::to_string(u++) + ".png");
        test::write_text(p, "a text file with a picture ending\n");
        paths.push_back(p);
      } else {
        const std::string p = tmp_.file("picture-" + std::to_string(r) + ".png");
        test::write_picture(p, test::two_colour_rgb(20 + r, 10, {200, 10, 10}, {10, 10, 200}));
        widths_[p] = 20 + r;
        ++r;
        paths.push_back(p);
      }
    }
    return paths;
  }
  TempDir tmp_;
  // Holds readable files only, so a path without an entry here is a broken one.
  std::map<std::string, int> widths_;
  test::ConverterSettingsGuard guard_;
};

class LoaderRuns : public LoaderTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(LoaderRuns, EveryPictureEndsInABatchOrInErrors) {
  const RunCase c = GetParam();
  const std::vector<std::string> paths = make_files(c.readable, c.unreadable);
  testing::internal::CaptureStdout();  // the reader's lines about the broken files
  CustomDataLoader loader(CustomDataset(paths, false), c.batch_size, c.workers, c.shuffle);
  // Twice the batch size, so 8 for batches of 4, whatever the number of workers.
  EXPECT_EQ(loader.result_queue_capacity(), 2u * static_cast<std::size_t>(c.batch_size));
  EXPECT_EQ(loader.indices().size(), paths.size());

  std::vector<Shape> got;
  std::map<std::string, int> seen;  // path -> times handed out
  std::vector<std::string> order;
  for (const BatchData& b : loader) {
    got.push_back({b.img_paths.size(), b.done});
    ASSERT_EQ(b.origin_img_datas.size(), b.img_paths.size());
    ASSERT_EQ(b.ratios.size(), b.img_paths.size());
    // A batch without pictures still counts: it can carry the errors and the done mark, and its
    // matrix is then empty.
    if (b.img_paths.empty()) {
      EXPECT_TRUE(b.batch.empty());
    } else {
      ASSERT_EQ(b.batch.dims, 4);
      EXPECT_EQ(b.batch.size[0], static_cast<int>(b.img_paths.size()));
      EXPECT_EQ(b.batch.size[1], 3);
      EXPECT_EQ(b.batch.size[2], 224);
      EXPECT_EQ(b.batch.size[3], 224);
      EXPECT_EQ(b.batch.type(), CV_32F);
    }
    for (std::size_t i = 0; i < b.img_paths.size(); ++i) {
      const std::string& p = b.img_paths[i];
      ++seen[p];
      order.push_back(p);
      // Checked before the lookup below, because operator[] would add a width of 0 for an unknown
      // path.
      ASSERT_TRUE(widths_.count(p)) << p;
      EXPECT_EQ(b.origin_img_datas[i].cols, widths_[p]) << "source picture of " << p;
      // The datasets here are made with false, which gives the feature input and a plain ratio of
      // 1.0; detector input carries a DetectorRatio instead.
      EXPECT_EQ(std::get<double>(b.ratios[i]), 1.0);
    }
    for (const auto& [p, why] : b.errors) {
      ++seen[p];
      // With workers running, a readable picture must not show up as failed. Without workers the
      // readable ones are expected here too, with kNotReadText as the reason.
      EXPECT_FALSE(widths_.count(p) && c.workers > 0) << p << " is readable but failed: " << why;
      EXPECT_FALSE(why.empty());
      if (c.workers == 0) {
        EXPECT_EQ(why, kNotReadText);
      }
    }
    if (b.done) break;
    // Ends the test if batches keep coming without a done mark; the longest expected pass has
    // three.
    ASSERT_LT(got.size(), 100u);
  }
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(got.size(), c.batches.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pictures, c.batches[i].pictures) << "batch " << i;
    EXPECT_EQ(got[i].done, c.batches[i].done) << "batch " << i;
  }
  // The size is compared first, since seen[p] in the next line would add missing paths. Together
  // the two checks rule out lost, repeated and unknown paths.
  EXPECT_EQ(seen.size(), paths.size());
  for (const auto& p : paths) EXPECT_EQ(seen[p], 1) << p;
  // Several threads finish in varying order, so the order can be foretold for a single worker
  // only.
  if (c.workers == 1 && c.unreadable == 0 && !c.shuffle) {
    // One thread reads the largest files first, files of the same size in the list's order.
    std::vector<std::string> by_size = paths;
    // A stable sort, because pictures of different widths may still compress to the same number of
    // bytes.
    std::stable_sort(by_size.begin(), by_size.end(), [](const std::string& a, const std::string& b) {
      return std::filesystem::file_size(a) > std::filesystem::file_size(b);
    });
    EXPECT_EQ(order, by_size);
  }
  EXPECT_FALSE(loader.worker_alive());
}

// The pictures that take longest to decode start first, so that the pass does not
// end with one reading thread decoding a large file while the others wait; what
// each picture becomes does not depend on that order.
TEST_F(LoaderTest, TheLargestFilesAreReadFirst) {
  struct File {
    const char* name;
    int width;  // a noisy picture: its file grows with it
  };
  const File files[] = {{"small-a.png", 40}, {"large.png", 400}, {"small-b.png", 40}, {"middle.png", 120}};
  std::vector<std::string> paths;
  cv::RNG rng(7);
  // Noise hardly compresses, so the file size follows the width of the part cut out of it.
  cv::Mat noise(200, 400, CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  for (const File& f : files) {
    paths.push_back(tmp_.file(f.name));
    test::write_picture(paths.back(), noise(cv::Rect(0, 0, f.width, 200)).clone());
  }
  // The two small ones: the same picture, the same size, kept in the list's order.
  ASSERT_EQ(std::filesystem::file_size(paths[0]), std::filesystem::file_size(paths[2]));
  // One worker and batches of one make the order of the batches the order of reading.
  CustomDataLoader loader(CustomDataset(paths, false), 1, 1);
  std::vector<std::string> order;
  for (const BatchData& b : loader) {
    for (const std::string& p : b.img_paths) order.push_back(std::filesystem::path(p).filename().string());
    if (b.done) break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"large.png", "middle.png", "small-a.png", "small-b.png"}));
}

// The last batch is done when it falls short of the batch size. Ten with two unreadable fill two
// batches of 4 with the 8 readable ones, so a third, empty batch closes the pass; seven with one
// unreadable give 4 and then 3, already done. An empty list gives no batch at all.
INSTANTIATE_TEST_SUITE_P(
    Runs, LoaderRuns,
    ::testing::Values(RunCase{"ten", 10, 0, 4, 2, false, {{4, false}, {4, false}, {2, true}}},
                      RunCase{"eight", 8, 0, 4, 3, false, {{4, false}, {4, false}}},
                      RunCase{"three", 3, 0, 4, 2, false, {{3, true}}},
                      RunCase{"eight_one_unreadable", 7, 1, 4, 3, false, {{4, false}, {3, true}}},
                      RunCase{"ten_two_unreadable", 8, 2, 4, 2, false, {{4, false}, {4, false}, {0, true}}},
                      RunCase{"three_one_unreadable", 3, 1, 4, 4, false, {{3, true}}},
                      RunCase{"only_unreadable", 0, 3, 4, 2, false, {{0, true}}},
                      RunCase{"no_workers", 3, 1, 4, 0, false, {{0, true}}},
                      RunCase{"empty", 0, 0, 4, 2, false, {}},
                      RunCase{"batch_of_one", 3, 0, 1, 2, false, {{1, false}, {1, false}, {1, false}}},
                      RunCase{"one_thread_in_order", 10, 0, 4, 1, false, {{4, false}, {4, false}, {2, true}}},
                      RunCase{"shuffled", 10, 2, 4, 3, true, {{4, false}, {4, false}, {2, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderTest, DetectorInputsComeWithTheirRatios) {
  const auto paths = make_files(3, 0);
  CustomDataLoader loader(CustomDataset(paths, true), 4, 2);
  auto b = loader.next_batch();
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->done);
  ASSERT_EQ(b->img_paths.size(), 3u);
  ASSERT_EQ(b->batch.dims, 4);
  EXPECT_EQ(b->batch.size[2], 416);
  EXPECT_EQ(b->batch.size[3], 416);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<DetectorRatio>(b->ratios[i]));
    // The ratio tells the file's own size, 20 to 22 wide and 10 high, not the 416 of the input.
    EXPECT_EQ(std::get<DetectorRatio>(b->ratios[i]).width, widths_[b->img_paths[i]]);
    EXPECT_EQ(std::get<DetectorRatio>(b->ratios[i]).height, 10);
  }
}

// Three threads may finish in any order, so each row is compared with the input a separate dataset
// makes for the same path.
TEST_F(LoaderTest, BatchRowsBelongToTheirPaths) {
  const auto paths = make_files(6, 0);
  CustomDataLoader loader(CustomDataset(paths, false), 3, 3);
  CustomDataset alone(paths, false);
  for (const BatchData& b : loader) {
    for (std::size_t i = 0; i < b.img_paths.size(); ++i) {
      const std::size_t index = static_cast<std::size_t>(std::find(paths.begin(), paths.end(), b.img_paths[i]) - paths.begin());
      const auto item = alone.get_item(index);
      ASSERT_TRUE(item && !item->failed());
      // A 3 x 224 x 224 view of row i without a copy: size.p + 1 skips the batch axis. The
      // const_cast is there for the constructor; the data is only read.
      const cv::Mat row(3, b.batch.size.p + 1, CV_32F, const_cast<float*>(b.batch.ptr<float>(static_cast<int>(i))));
      EXPECT_EQ(cv::norm(row, item->img, cv::NORM_INF), 0.0) << b.img_paths[i];
    }
    if (b.done) break;
  }
}

// A stop set before the first step gives no batch, whereas one set during a wait still gives a
// done batch, as the next test shows.
TEST_F(LoaderTest, StopBeforeTheFirstStepGivesNoBatch) {
  const auto paths = make_files(5, 0);
  auto stop = std::make_shared<std::atomic<bool>>(true);
  CustomDataLoader loader(CustomDataset(paths, false), 2, 2, false, stop);
  EXPECT_FALSE(loader.next_batch().has_value());
  EXPECT_FALSE(loader.worker_alive());
}

TEST_F(LoaderTest, StopEndsAWaitWhileAConverterRuns) {
  // exec puts sleep in the place of the shell, so ending that one process ends the wait. Left
  // alone it would run far past the 3 s limit below.
  ImageReadContext::set_converter_program(test::write_script(tmp_.file("hang.sh"), "exec sleep 60"));
  const std::string slow = tmp_.file("slow.psd");
  test::write_text(slow, "x");
  auto paths = make_files(1, 0);
  paths.push_back(slow);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CustomDataLoader loader(CustomDataset(paths, false), 4, 2, false, stop);
  std::thread stopper([stop] {
    // Leaves time for the small picture to be read, so that it is already gathered when the stop
    // comes.
    std::this_thread::sleep_for(300ms);
    stop->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto b = loader.next_batch();
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: an ASSERT that returns with the thread still joinable would end
  // the program.
  stopper.join();
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->done);
  EXPECT_EQ(b->img_paths.size(), 1u);  // what was gathered is kept
  EXPECT_TRUE(b->errors.empty());      // a stopped picture is no failure
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(loader.worker_alive());
  EXPECT_FALSE(loader.next_batch().has_value());
}

TEST_F(LoaderTest, DestroyingTheLoaderEndsARunningConverter) {
  ImageReadContext::set_converter_program(test::write_script(tmp_.file("hang.sh"), "exec sleep 60"));
  const std::string slow = tmp_.file("slow.dds");
  test::write_text(slow, "x");
  auto loader = std::make_unique<CustomDataLoader>(CustomDataset({slow}, false), 1, 1);
  // Time for the converter to start. No batch is asked for, so the reading has to begin by itself
  // for one to be running at the reset.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  loader.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(LoaderTest, CloseIsSafeToRepeatAndEndsThePass) {
  const auto paths = make_files(3, 0);
  CustomDataLoader loader(CustomDataset(paths, false), 4, 2);
  loader.close();
  loader.close();
  EXPECT_FALSE(loader.worker_alive());
  auto b = loader.next_batch();
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->done);
  // Nothing silently disappears: whatever was not handed out is named.
  EXPECT_EQ(b->img_paths.size() + b->errors.size(), 3u);
}

TEST_F(LoaderTest, ASecondIterationDoesNotReadAgain) {
  const auto paths = make_files(3, 0);
  CustomDataLoader loader(CustomDataset(paths, false), 4, 2);
  auto first = loader.next_batch();
  ASSERT_TRUE(first && first->done);
  EXPECT_EQ(first->img_paths.size(), 3u);
  // Starting over does not rewind: the finished pass answers with an empty done batch, without
  // repeating pictures or errors.
  loader.begin_iteration();
  auto again = loader.next_batch();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->done);
  EXPECT_TRUE(again->img_paths.empty());
  EXPECT_TRUE(again->errors.empty());
}

TEST(CollateFn, StacksAlongANewFirstAxis) {
  EXPECT_TRUE(CustomDataLoader::collate_fn({}).empty());
  const int dims[3] = {3, 2, 2};
  cv::Mat a(3, dims, CV_32F, cv::Scalar(1)), b(3, dims, CV_32F, cv::Scalar(2));
  const cv::Mat s = CustomDataLoader::collate_fn({a, b});
  ASSERT_EQ(s.dims, 4);
  EXPECT_EQ(s.size[0], 2);
  EXPECT_EQ(s.size[1], 3);
  // Each input has 3 * 2 * 2 = 12 floats, so [11] is the last one of the first picture, and
  // ptr(1)[0] the first of the second.
  EXPECT_EQ(s.ptr<float>(0)[11], 1.0f);
  EXPECT_EQ(s.ptr<float>(1)[0], 2.0f);
  const int other[3] = {3, 4, 4};
  // Inputs of different shapes cannot be stacked and give an empty matrix, as an empty list does.
  EXPECT_TRUE(CustomDataLoader::collate_fn({a, cv::Mat(3, other, CV_32F, cv::Scalar(0))}).empty());
}

}  // namespace
}  // namespace pixorant
