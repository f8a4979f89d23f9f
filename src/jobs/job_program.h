#pragma once
// Which executable job processes start from. Beside the window's program an
// installation holds a job program that links the engine alone and so starts in a
// fraction of the window's time; a file beside it names the build it belongs to.

#include <filesystem>
#include <string_view>

namespace pixorant {

inline constexpr const char* kJobProgramFileName = "Lumivane-jobs";
inline constexpr const char* kJobProgramBuildFile = "Lumivane-jobs.build";

// This build's own name, as the build file of its job program holds it.
const char* job_program_build();

// The program that job processes of `installation` start from: the job program when
// it is there, can be run and belongs to this very build (an update that left an
// older one behind would otherwise run old jobs beside a new window); else
// `own_program` of the installation.
std::filesystem::path job_program(const std::filesystem::path& installation, std::string_view own_program);

}  // namespace pixorant
