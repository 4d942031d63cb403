// The symbols a shared object exports, read from its ELF dynamic symbol table.
#ifndef CCDSIM_HOST_CHECK_ELF_EXPORTS_H
#define CCDSIM_HOST_CHECK_ELF_EXPORTS_H

#include <string>
#include <vector>

namespace ccdcheck {

struct ElfExports {
  std::string error;               // empty when the table was read
  std::vector<std::string> names;  // defined global, weak and unique symbols
};

ElfExports ReadDynamicExports(const std::string& path);

// The C++ name of a mangled symbol, or the symbol itself.
std::string Demangle(const std::string& symbol);

}  // namespace ccdcheck

#endif
