// Dynamic symbol table through libelf.
#include "host/check/elf_exports.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ccdcheck {
namespace {

struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};

std::string ElfError() { return elf_errmsg(-1) != nullptr ? elf_errmsg(-1) : "unknown libelf error"; }

// Appends the names of the symbols this table defines for others. The entry count is the section
// size over the entry size, so 240 bytes of 24-byte entries give 10; an entry size of 0 is turned
// away before the division.
void ReadTable(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, ElfExports& out) {
  Elf_Data* data = elf_getdata(section, nullptr);
  if (data == nullptr || header.sh_entsize == 0) return;
  const size_t count = header.sh_size / header.sh_entsize;
  for (size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
    const int bind = GELF_ST_BIND(sym.st_info);
    // Local symbols cannot be linked against from outside.
    if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
    // An undefined symbol is an import, not an export.
    if (sym.st_shndx == SHN_UNDEF) continue;
    // Version nodes of a version script appear as absolute zero-sized objects.
    if (sym.st_shndx == SHN_ABS && sym.st_value == 0 && sym.st_size == 0) continue;
    // For a symbol table, sh_link is the index of the section holding its strings.
    const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
    if (name != nullptr && *name != '\0') out.names.emplace_back(name);
  }
}

}  // namespace

ElfExports ReadDynamicExports(const std::string& path) {
  ElfExports out;
  // libelf requires this call before elf_begin.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    out.error = "libelf is out of date";
    return out;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = std::string("cannot open: ") + std::strerror(errno);
    return out;
  }
  {
    // The inner scope ends the Elf handle before the descriptor it reads from is closed.
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
      out.error = "not an ELF file: " + ElfError();
    } else {
      bool found = false;
      for (Elf_Scn* s = elf_nextscn(elf.get(), nullptr); s != nullptr; s = elf_nextscn(elf.get(), s)) {
        GElf_Shdr header;
        if (gelf_getshdr(s, &header) == nullptr || header.sh_type != SHT_DYNSYM) continue;
        found = true;
        ReadTable(elf.get(), s, header, out);
      }
      if (!found) out.error = "no dynamic symbol table";
    }
  }
  ::close(fd);
  return out;
}

std::string Demangle(const std::string& symbol) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter. A name it cannot
  // demangle yields a non-zero status and is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : symbol;
}

}  // namespace ccdcheck
