// What a module's file says before anything loads it: whether it is a complete
// shared library of this process's platform and architecture (ELF shared
// object, or PE DLL), and which symbols it exports. The dynamic loaders fault
// or answer vaguely on a truncated or foreign file; these read it as bytes.
#ifndef CCDSIM_LOADER_MODULE_IMAGE_H
#define CCDSIM_LOADER_MODULE_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ccdhost {

struct ExportTable {
  std::string error;               // empty when the table was read
  std::vector<std::string> names;  // exported by name; "ordinal N" for one without
};

// Why the file at `path` cannot be a complete module of this process's kind, or
// empty. Neither names the path; callers do.
std::string ImageProblem(const std::string& path);

// A PE file's problem as a DLL for `machine` (a COFF machine code, e.g. 0x8664),
// from its bytes.
std::string PeProblem(const std::string& bytes, uint16_t machine);
// The names in a PE file's export directory.
ExportTable ReadPeExports(const std::string& bytes);

#if !defined(_WIN32)
// An open ELF file's problem as a shared object of this machine.
std::string ElfProblem(int fd, uint64_t fileSize);
// The defined global, weak and unique symbols of its dynamic symbol table.
ExportTable ReadElfExports(const std::string& path);
#endif

// The exports of the module at `path`, read as this platform's loader sees them.
ExportTable ReadExports(const std::string& path);

// The C++ name of a mangled symbol, or the symbol itself.
std::string Demangle(const std::string& symbol);

}  // namespace ccdhost

#endif
