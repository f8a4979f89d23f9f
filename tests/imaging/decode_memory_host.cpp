// A child process that reads pictures the way a scan does (the batch loader of whole
// pictures with six reading threads) under a decode budget, and tells what it read
// and the most memory it took while reading.
//
//   imaging_decode_memory_host <budget MiB> [--swap-to <file>] <picture>...
//
// With --swap-to, a picture whose name starts with "swap" is replaced by a copy of
// <file> just before the decoder opens it (after the first look at its header).
// Prints one line per picture ("read <path> <w>x<h>" or "failed <path>: <why>"), then
// "grew_mib <peak less the peak before reading>".

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "imaging/custom_data_loader.h"
#include "imaging/custom_dataset.h"
#include "imaging/decode_budget.h"
#include "imaging/jpeg_check.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {
// The most resident memory of this program since it started (the kernel's high-water
// mark of its own address space; getrusage would also count the parent's memory at
// the fork that started it).
long long peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6) / 1024;
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) return 2;
  const long long budget_mib = std::atoll(argv[1]);
  std::string swap_to;
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--swap-to" && i + 1 < argc) swap_to = argv[++i];
    else paths.push_back(a);
  }
  if (!swap_to.empty()) {
    auto done = std::make_shared<std::set<std::string>>();
    auto m = std::make_shared<std::mutex>();
    set_before_jpeg_open_hook([swap_to, done, m](const std::string& path) {
      if (!fs::path(path).filename().string().starts_with("swap")) return;
      std::lock_guard lk(*m);
      if (!done->insert(path).second) return;
      std::error_code ec;
      fs::copy_file(swap_to, path, fs::copy_options::overwrite_existing, ec);
    });
  }
  DecodeBudget::process().set_capacity(budget_mib * 1024 * 1024);
  const long long before = peak_rss_mib();
  {
    CustomDataLoader loader(CustomDataset(paths, false), 2, 6);
    for (const BatchData& b : loader) {
      for (std::size_t i = 0; i < b.img_paths.size(); ++i) {
        const cv::Size s = i < b.picture_sizes.size() ? b.picture_sizes[i] : cv::Size();
        std::printf("read %s %dx%d\n", b.img_paths[i].c_str(), s.width, s.height);
      }
      for (const auto& [path, why] : b.errors) std::printf("failed %s: %s\n", path.c_str(), why.c_str());
      if (b.done) break;
    }
  }
  std::printf("grew_mib %lld\n", peak_rss_mib() - before);
  return 0;
}
