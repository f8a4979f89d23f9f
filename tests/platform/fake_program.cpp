// A stand-in for Lumivane in tests that end and start the program: it appends one
// line "<pid> <number of arguments> <size of its own file> <working folder>" to
// "started.log" in its working folder, then waits for a signal. With
// PIXORANT_FAKE_IGNORE_TERM set it ignores SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char**) {
  if (std::getenv("PIXORANT_FAKE_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);
  struct stat st {};
  ::stat("/proc/self/exe", &st);
  const std::string cwd = std::filesystem::current_path().string();
  const std::string line = std::to_string(::getpid()) + " " + std::to_string(argc - 1) + " " +
                           std::to_string(st.st_size) + " " + cwd + "\n";
  if (FILE* f = std::fopen("started.log", "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
  for (;;) ::pause();
}
