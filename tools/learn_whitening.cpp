// Learns the default descriptor's whitening from real pictures and writes its data
// file (the build compiles tools/descriptor_whitening.bin into the generator):
//
//   pixorant_learn_whitening --out FILE [--views N] FOLDER...
//
// Every file in the folders is read, the folders in the order given and the files
// of each by name, so that the same pictures always give the same file; files that
// are not pictures are skipped. N (0..7, default 7) is how many views of each
// picture are learned from beside it (four corner crops, a small turn, a dark box,
// a black frame; see LearningOptions in descriptor_whitening.h). The repository's file was learned from
// the learning half of the tuning set (see README "Benchmark").

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "descriptor_whitening.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string out;
  pixorant::modelgen::LearningOptions options;
  std::vector<fs::path> folders;
  bool usage = argc < 2;
  for (int i = 1; i < argc && !usage; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) out = argv[++i];
    else if (a == "--views" && i + 1 < argc) options.views = std::clamp(std::atoi(argv[++i]), 0, 7);
    else if (!a.empty() && a[0] != '-') folders.emplace_back(a);
    else usage = true;
  }
  if (usage || out.empty() || folders.empty()) {
    std::fprintf(stderr, "usage: %s --out FILE [--views N] FOLDER...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> pictures;
  for (const auto& folder : folders) {
    std::vector<fs::path> here;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file()) here.push_back(e.path());
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", folder.c_str(), ec.message().c_str());
      return 1;
    }
    std::sort(here.begin(), here.end());
    pictures.insert(pictures.end(), here.begin(), here.end());
  }
  try {
    std::string error;
    int skipped = 0;
    const std::string bytes = pixorant::modelgen::learn_whitening_file(pictures, options, &error, &skipped);
    if (bytes.empty()) {
      std::fprintf(stderr, "pixorant_learn_whitening: %s\n", error.c_str());
      return 1;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
      std::fprintf(stderr, "pixorant_learn_whitening: cannot write %s\n", out.c_str());
      return 1;
    }
    std::printf("%zu pictures (%d files not readable), each with %d views: %s\n", pictures.size() - skipped, skipped,
                options.views, out.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pixorant_learn_whitening: %s\n", e.what());
    return 1;
  }
}
