// Stands in for the program in the gallery count tests: its real count process,
// except for folders whose name asks for one that misbehaves ("exits-without-number"
// ends at once, "dies" is killed by a signal, a name starting "slow" waits a minute).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "jobs/child_process.h"
#include "jobs/child_roles.h"
#include "jobs/folder_count.h"

using namespace pixorant;

namespace {

int scripted_count(ChildContext& ctx) {
  const auto job = ctx.control.read_job();
  if (!job) return kChildExitBadStart;
  const std::string name = std::filesystem::path(job->value("folder", "")).filename().string();
  if (name == "exits-without-number") return kChildExitOk;
  if (name == "dies") std::raise(SIGKILL);
  if (name.starts_with("slow")) std::this_thread::sleep_for(std::chrono::seconds(60));
  return answer_count_job(ctx, *job);
}

}  // namespace

int main(int argc, char** argv) {
  set_child_program(ChildProcess::self_executable());
  register_child_role(std::string(kCountRole), &scripted_count);
  if (auto code = run_child_role(argc, argv)) return *code;
  std::fprintf(stderr, "count_test_host: run with a role argument\n");
  return 64;
}
