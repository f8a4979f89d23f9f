// Memory of a scan job's reading threads on large pictures that compress to little:
// several S x S PNGs (inside the per-picture decode limit) read by the batch loader
// with six reading threads. Prints the process's peak resident memory and the most
// the decode budget held at once; exits 1 when the peak exceeds the budget by more
// than the loader's own reduced pictures and the program's baseline allow.
//
//   decode_memory_bench [pictures=6] [side=16000] [budget MiB=2048]

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imaging/custom_data_loader.h"
#include "imaging/custom_dataset.h"
#include "imaging/decode_budget.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {
long long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}
}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 6;
  const int side = argc > 2 ? std::atoi(argv[2]) : 16000;
  const long long budget_mib = argc > 3 ? std::atoll(argv[3]) : 2048;
  const fs::path dir = fs::temp_directory_path() / ("pixorant-decode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> paths;
  {
    // Sparse: one dot per picture, so that the files stay small.
    cv::Mat m(side, side, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int i = 0; i < pictures; ++i) {
      m.at<cv::Vec3b>(i, i) = cv::Vec3b(0, 0, 0);
      const fs::path p = dir / ("big" + std::to_string(i) + ".png");
      if (!cv::imwrite(p.string(), m, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        return 2;
      }
      paths.push_back(p.string());
    }
  }
  const long long before = peak_rss_mib();
  DecodeBudget::process().set_capacity(budget_mib * 1024 * 1024);
  std::size_t read = 0;
  {
    CustomDataLoader loader(CustomDataset(paths, false), 2, 6);
    for (const BatchData& b : loader) {
      read += b.img_paths.size();
      if (b.done) break;
    }
  }
  const long long peak = peak_rss_mib();
  const long long held = DecodeBudget::process().peak() / (1024 * 1024);
  std::printf("pictures %d of %dx%d, read %zu; baseline %lld MiB, peak %lld MiB, budget %lld MiB, held at most %lld MiB\n",
              pictures, side, side, read, before, peak, budget_mib, held);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Beyond the budget: the baseline and the loader's reduced pictures (small).
  return peak - before <= budget_mib + 256 ? 0 : 1;
}
