/*
 * Chooses the executable for job processes by reading an engine identity out of the candidate's
 * ELF file and comparing it with the caller's. The candidate is taken only when every check
 * passes; otherwise the installation's own program is returned with the reason. A failed read
 * counts as no identity, not as an error of its own.
 */
#include "jobs/job_program.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace pixorant {

namespace {

// What the section of one name holds; nullopt when the file has no such section or
// is no 64-bit ELF file of this machine's byte order.
std::optional<std::string> elf_section(const std::filesystem::path& file, std::string_view name,
                                       std::size_t most_bytes) {
  std::ifstream in(file, std::ios::binary);
  const auto read_at = [&](std::uint64_t offset, void* into, std::size_t n) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(static_cast<char*>(into), static_cast<std::streamsize>(n)));
  };
  Elf64_Ehdr header{};
  // The structs are filled straight from the file's bytes, so class, byte order and entry size
  // must match them. The last test keeps the index of the name table inside the section list.
  if (!read_at(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  // e_shnum has 16 bits, so at most 65535 entries of 64 bytes, about 4 MB, are allocated.
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return std::nullopt;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  // The size comes from the file; the 1 MiB limit bounds the allocation that follows.
  if (names.sh_size > (1u << 20)) return std::nullopt;
  std::string name_table(names.sh_size, '\0');
  if (!read_at(names.sh_offset, name_table.data(), name_table.size())) return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    // An offset past the table is skipped. The string's own terminator ends a last name that lacks
    // one.
    if (s.sh_name >= name_table.size() || std::string_view(name_table.c_str() + s.sh_name) != name) continue;
    // A NOBITS section has no bytes in the file to read. The size is checked before the buffer is
    // made.
    if (s.sh_type == SHT_NOBITS || s.sh_size > most_bytes) return std::nullopt;
    std::string content(s.sh_size, '\0');
    if (!read_at(s.sh_offset, content.data(), content.size())) return std::nullopt;
    return content;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> program_engine_identity(const std::filesystem::path& program) {
  auto section = elf_section(program, kEngineIdentitySection, 256);
  if (!section) return std::nullopt;
  // The marked text and its terminating zero (perhaps padding after it).
  const std::string text(section->c_str());
  // The marker alone is no identity, so a returned one is never empty: "pixorant-engine:abc" gives
  // "abc".
  if (!text.starts_with(kEngineIdentityMarker) || text.size() == kEngineIdentityMarker.size()) return std::nullopt;
  return text.substr(kEngineIdentityMarker.size());
}

std::filesystem::path job_program(const std::filesystem::path& installation, std::string_view own_program,
                                  std::string_view engine, std::string* refusal) {
  const std::filesystem::path dir = std::filesystem::absolute(installation);
  const std::filesystem::path jobs = dir / kJobProgramFileName;
  const std::filesystem::path own = dir / own_program;
  std::string why;
  std::error_code ec;
  // Tested first because an empty engine matches no identity, and the mismatch text would then
  // hide the real reason.
  if (engine.empty()) {
    why = "this program holds no engine identity";
  } else if (!std::filesystem::exists(jobs, ec)) {
    why = jobs.string() + " is missing";
  } else if (::access(jobs.c_str(), X_OK) != 0) {
    why = jobs.string() + " cannot be run: " + std::strerror(errno);
  } else if (const auto identity = program_engine_identity(jobs); !identity) {
    why = jobs.string() + " holds no engine identity";
  } else if (*identity != engine) {
    why = jobs.string() + " is of another engine (" + *identity + ", this program's is " + std::string(engine) + ")";
  } else {
    return jobs;
  }
  if (refusal) *refusal = why + "; jobs run from " + own.string();
  return own;
}

}  // namespace pixorant
