// Stands in for the updater in tests: writes its working folder, its argument count
// and each argument, one a line, to updater-argv.txt in its working folder.
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return 1;
  std::string text = std::string(cwd) + "\n" + std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
  // Written whole under another name first, so a reader never sees half of it.
  FILE* f = std::fopen("updater-argv.tmp", "w");
  if (!f) return 1;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename("updater-argv.tmp", "updater-argv.txt") == 0 ? 0 : 1;
}
