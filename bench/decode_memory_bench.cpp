// Memory of a scan job's reading threads on large pictures that compress to little:
// several S x S pictures (inside the per-picture decode limit) read by the batch
// loader with six reading threads. Prints the process's peak resident memory and the
// most the decode budget held at once; exits 1 when the peak exceeds the budget by
// more than the loader's own reduced pictures and the program's baseline allow.
// Kinds: "png"; "jpeg" (baseline); "progressive" (a progressive JPEG, whose decode
// keeps all its coefficients at any scale); "progressive-cut" (its first 3 %).
//
//   decode_memory_bench [pictures=6] [side=16000] [budget MiB=2048] [kind=png]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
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
  const std::string kind = argc > 4 ? argv[4] : "png";
  const bool jpeg = kind != "png";
  const fs::path dir = fs::temp_directory_path() / ("pixorant-decode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> paths;
  for (int i = 0; i < pictures; ++i)
    paths.push_back((dir / ("big" + std::to_string(i) + (jpeg ? ".jpg" : ".png"))).string());
  // Written by a child process, so that the full-size picture it encodes does not
  // count in this process's peak.
  if (const pid_t writer = ::fork(); writer == 0) {
    // Sparse: one dot per picture, so that the files stay small.
    cv::Mat m(side, side, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int i = 0; i < pictures; ++i) {
      m.at<cv::Vec3b>(i, i) = cv::Vec3b(0, 0, 0);
      const fs::path p = paths[static_cast<std::size_t>(i)];
      const std::vector<int> options =
          jpeg ? std::vector<int>{cv::IMWRITE_JPEG_PROGRESSIVE, kind == "jpeg" ? 0 : 1}
               : std::vector<int>{cv::IMWRITE_PNG_COMPRESSION, 9};
      if (!cv::imwrite(p.string(), m, options)) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        ::_exit(2);
      }
      if (kind == "progressive-cut") {
        const auto size = fs::file_size(p);
        fs::resize_file(p, std::max<std::uintmax_t>(size * 3 / 100, 1024));
      }
    }
    ::_exit(0);
  } else {
    int status = 0;
    if (writer < 0 || ::waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 2;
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
  std::printf("%s: pictures %d of %dx%d, read %zu; baseline %lld MiB, peak %lld MiB, budget %lld MiB, held at most %lld MiB\n",
              kind.c_str(), pictures, side, side, read, before, peak, budget_mib, held);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Beyond the budget: the baseline and the loader's reduced pictures (small).
  return peak - before <= budget_mib + 256 ? 0 : 1;
}
