#include "jobs/job_program.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace pixorant {

const char* job_program_build() { return PIXORANT_JOB_BUILD; }

std::filesystem::path job_program(const std::filesystem::path& installation, std::string_view own_program) {
  const std::filesystem::path dir = std::filesystem::absolute(installation);
  const std::filesystem::path jobs = dir / kJobProgramFileName;
  std::ifstream in(dir / kJobProgramBuildFile);
  std::string build;
  std::getline(in, build);
  if (!build.empty() && build == job_program_build() && ::access(jobs.c_str(), X_OK) == 0) return jobs;
  return dir / own_program;
}

}  // namespace pixorant
