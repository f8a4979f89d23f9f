#pragma once
// Which executable job processes start from. Beside the window's program an
// installation holds a job program that links the engine alone and so starts in a
// fraction of the window's time; the build puts the identity of the engine it was
// linked with into each program's file (app/engine_identity.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pixorant {

inline constexpr const char* kJobProgramFileName = "Lumivane-jobs";
// The section of a program's file that holds its engine identity, after this marker.
inline constexpr const char* kEngineIdentitySection = ".pixorant_engine";
inline constexpr std::string_view kEngineIdentityMarker = "pixorant-engine:";

// The engine identity a program's file holds, read from the file without running it;
// nullopt for a file that is no 64-bit ELF program or holds none.
std::optional<std::string> program_engine_identity(const std::filesystem::path& program);

// The program that job processes of `installation` start from: the job program when
// it is there, can be run and was linked with the engine `engine` names (the
// window's own: an update that left an older job program behind would otherwise run
// old jobs beside a new window); else `own_program` of the installation, and then
// `refusal` (when given) says why the job program was not taken, for the log: jobs
// that start from the window's program start several times slower.
std::filesystem::path job_program(const std::filesystem::path& installation, std::string_view own_program,
                                  std::string_view engine, std::string* refusal = nullptr);

}  // namespace pixorant
