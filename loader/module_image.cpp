// Module files read as bytes: ELF through libelf, PE by its documented layout
// (no library for it is built for both platforms).
#include "loader/module_image.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#if !defined(_WIN32)
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#endif

namespace ccdhost {
namespace {

// --- PE: the fields this reader needs, at their offsets ---
constexpr size_t kDosHeaderSize = 64;
// The four bytes read here end at byte 64, so the kDosHeaderSize check alone covers this read.
constexpr size_t kDosPeOffsetAt = 0x3C;
constexpr size_t kCoffHeaderSize = 20;   // after the 4-byte signature
constexpr uint16_t kCoffDll = 0x2000;    // Characteristics: IMAGE_FILE_DLL
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kMachineArmNt = 0x1C4;

#if defined(__x86_64__) || defined(_M_X64)
constexpr uint16_t kThisMachine = kMachineAmd64;
#elif defined(__i386__) || defined(_M_IX86)
constexpr uint16_t kThisMachine = kMachineI386;
#elif defined(__aarch64__)
constexpr uint16_t kThisMachine = kMachineArm64;
#else
// Zero makes PeProblem skip the machine comparison.
constexpr uint16_t kThisMachine = 0;
#endif

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case kMachineI386: return "i686 (32-bit x86)";
    case kMachineAmd64: return "x86_64 (64-bit x86)";
    case kMachineArm64: return "ARM64";
    case kMachineArmNt: return "ARM (32-bit)";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "machine 0x%04X", machine);
      return text;
    }
  }
}

// Reads a little-endian number of at most four bytes. The caller must have checked that at + width
// lies within the bytes, as nothing is checked here. The bytes 64 86 give 0x64 | 0x86 << 8 =
// 0x8664; without the cast to unsigned char, a signed 0x86 would extend its sign into the upper
// bits.
uint32_t Le(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

// Ties a range of the loaded image to a range of the file: the byte at virtualAddress + k in
// memory comes from rawOffset + k in the file, for k below rawSize.
struct PeSection {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
};

// The headers of a PE file, read within its bytes.
struct PeHeaders {
  std::string error;
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;
  uint32_t exportRva = 0;
  uint32_t exportSize = 0;
  bool hasExportEntry = false;
  std::vector<PeSection> sections;
};

// Reads the headers front to back and stops at the first check that fails, leaving the fields read
// so far in place beside the error. PeProblem relies on this to name a foreign machine even when
// the rest of the file is cut short.
PeHeaders ReadPeHeaders(const std::string& bytes) {
  PeHeaders pe;
  const size_t size = bytes.size();
  if (size < kDosHeaderSize || bytes[0] != 'M' || bytes[1] != 'Z') {
    pe.error = "not a PE file (no MZ header)";
    return pe;
  }
  const size_t peAt = Le(bytes, kDosPeOffsetAt, 4);
  // Testing peAt > size first keeps the unsigned subtraction from wrapping. The signature and COFF
  // header need 24 bytes, so a 200-byte file with its header at 180 is refused.
  if (peAt > size || size - peAt < 4 + kCoffHeaderSize) {
    pe.error = "truncated: the PE header at byte " + std::to_string(peAt) + " is past the end of the file (" +
               std::to_string(size) + " bytes)";
    return pe;
  }
  // The explicit length keeps the two zero bytes in the signature; a plain literal would end after
  // "PE".
  if (bytes.compare(peAt, 4, std::string("PE\0\0", 4)) != 0) {
    pe.error = "not a PE file (an MZ header without a PE signature)";
    return pe;
  }
  const size_t coff = peAt + 4;
  pe.machine = static_cast<uint16_t>(Le(bytes, coff, 2));
  const size_t sectionCount = Le(bytes, coff + 2, 2);
  const size_t optionalSize = Le(bytes, coff + 16, 2);
  pe.characteristics = static_cast<uint16_t>(Le(bytes, coff + 18, 2));
  const size_t optional = coff + kCoffHeaderSize;
  // The section table starts where the declared size of the optional header ends, so that size is
  // used and not a fixed one per format.
  const size_t sectionTable = optional + optionalSize;
  // The optional header must hold at least its 2-byte magic, read next. Once this check passes,
  // every section header can be read without another bounds test; three sections need 120 bytes.
  if (optionalSize < 2 || sectionTable + sectionCount * kSectionHeaderSize > size) {
    pe.error = "truncated: the section table ends past the end of the file (" + std::to_string(size) + " bytes)";
    return pe;
  }
  pe.magic = static_cast<uint16_t>(Le(bytes, optional, 2));
  if (pe.magic != kPe32Magic && pe.magic != kPe32PlusMagic) {
    char text[64];
    std::snprintf(text, sizeof text, "not a PE image (optional header magic 0x%X)", pe.magic);
    pe.error = text;
    return pe;
  }
  // The data directories follow the fixed fields, whose size differs by format.
  const size_t countAt = optional + (pe.magic == kPe32Magic ? 92 : 108);
  const size_t directories = countAt + 4;
  // The export entry is the first data directory. It must be both counted and inside the optional
  // header, or its bytes would be taken from the section table. A missing entry is no error at
  // this stage; ReadPeExports reports it.
  if (countAt + 4 <= sectionTable && Le(bytes, countAt, 4) >= 1 && directories + 8 <= sectionTable) {
    pe.hasExportEntry = true;
    pe.exportRva = Le(bytes, directories, 4);
    pe.exportSize = Le(bytes, directories + 4, 4);
  }
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t at = sectionTable + i * kSectionHeaderSize;
    PeSection s;
    s.name = bytes.substr(at, 8);
    // The 8-byte name is padded with zeros, but a name of exactly eight characters has no zero at
    // all.
    s.name.resize(s.name.find('\0') == std::string::npos ? s.name.size() : s.name.find('\0'));
    s.virtualSize = Le(bytes, at + 8, 4);
    s.virtualAddress = Le(bytes, at + 12, 4);
    s.rawSize = Le(bytes, at + 16, 4);
    s.rawOffset = Le(bytes, at + 20, 4);
    pe.sections.push_back(s);
  }
  return pe;
}

// The file offset of an address in the loaded image, or npos when no
// section's bytes in the file hold it.
size_t OffsetOf(const PeHeaders& pe, uint32_t rva, size_t fileSize) {
  for (const PeSection& s : pe.sections) {
    // With virtualAddress 0x2000, rawOffset 0x600 and rawSize 0x400, address 0x2010 maps to byte
    // 0x610, while 0x2400 has no bytes in this section. The first comparison keeps the subtraction
    // from wrapping.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) {
      // Widened before adding, so that on a 64-bit host two large 32-bit values cannot wrap to a
      // small offset.
      const size_t at = size_t{s.rawOffset} + (rva - s.virtualAddress);
      return at < fileSize ? at : std::string::npos;
    }
  }
  return std::string::npos;
}

#if defined(_WIN32)
// Success is an empty `error`, not a non-empty result: an empty file gives no error here and is
// then refused for lacking an MZ header.
std::string FileBytes(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

#if !defined(_WIN32)

// What dlopen would map: shared objects of this process's class, byte order
// and machine.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kElfData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr int kElfMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kElfMachine = EM_386;
#elif defined(__aarch64__)
constexpr int kElfMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kElfMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kElfMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int kElfMachine = EM_PPC64;
#else
constexpr int kElfMachine = EM_NONE;  // a machine not listed here is not compared
#endif

// Ends the libelf handle only. The file descriptor stays with whoever opened it.
struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};

std::string ElfError() {
  const char* message = elf_errmsg(-1);
  return message != nullptr ? message : "unknown libelf error";
}

}  // namespace

// Why the open file cannot be a complete shared object of this machine, or
// empty. libelf reads with read(2); the dynamic loader maps the segments, and
// a segment past the end of the file faults on first touch (SIGBUS).
std::string ElfProblem(int fd, uint64_t fileSize) {
  // libelf requires this version call before elf_begin.
  if (elf_version(EV_CURRENT) == EV_NONE) return "libelf is out of date";
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return "not an ELF file";
  const char* ident = elf_getident(elf.get(), nullptr);
  GElf_Ehdr header;
  if (ident == nullptr || gelf_getehdr(elf.get(), &header) == nullptr) return "unreadable ELF header: " + ElfError();
  if (static_cast<unsigned char>(ident[EI_CLASS]) != kElfClass) {
    // On a 64-bit host this reads "an ELF file of 32-bit code, not 64-bit".
    return std::string("an ELF file of ") + (kElfClass == ELFCLASS64 ? "32" : "64") + "-bit code, not " +
           (kElfClass == ELFCLASS64 ? "64" : "32") + "-bit";
  }
  if (static_cast<unsigned char>(ident[EI_DATA]) != kElfData) return "an ELF file of the other byte order";
  if (header.e_type != ET_DYN) return "an ELF file but not a shared object (type " + std::to_string(header.e_type) + ")";
  if (kElfMachine != EM_NONE && header.e_machine != kElfMachine) {
    return "a shared object for another machine (ELF machine " + std::to_string(header.e_machine) + ", this one is " +
           std::to_string(kElfMachine) + ")";
  }
  size_t count = 0;
  // Asks libelf for the count instead of reading e_phnum, which cannot hold very large counts and
  // then only marks that the real one is stored elsewhere.
  if (elf_getphdrnum(elf.get(), &count) != 0) return "unreadable program headers: " + ElfError();
  if (count == 0) return "a shared object without program headers";
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &segment) == nullptr) {
      return "program header " + std::to_string(i) + " is unreadable (truncated file?): " + ElfError();
    }
    // Written as a subtraction so that a huge offset plus size cannot wrap past the test. In a
    // 5000-byte file, a segment at 4096 with 1000 bytes fails, as only 904 remain. The size in the
    // file is compared, not the size in memory, because a segment may validly end in zero-filled
    // memory.
    if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset) {
      return "truncated: segment " + std::to_string(i) + " ends at byte " +
             std::to_string(segment.p_offset + segment.p_filesz) + ", the file has " + std::to_string(fileSize);
    }
  }
  return {};
}

namespace {

void ReadSymbolTable(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, ExportTable& out) {
  Elf_Data* data = elf_getdata(section, nullptr);
  // A zero entry size would divide by zero below.
  if (data == nullptr || header.sh_entsize == 0) return;
  const size_t count = header.sh_size / header.sh_entsize;
  for (size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
    const int bind = GELF_ST_BIND(sym.st_info);
    // Local symbols are left out, as other objects cannot bind to them.
    if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
    // Undefined entries are what the object imports, not what it offers.
    if (sym.st_shndx == SHN_UNDEF) continue;
    // Version nodes of a version script appear as absolute zero-sized objects.
    if (sym.st_shndx == SHN_ABS && sym.st_value == 0 && sym.st_size == 0) continue;
    const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
    // The name points into libelf's data, so it is copied before the handle is closed.
    if (name != nullptr && *name != '\0') out.names.emplace_back(name);
  }
}
#endif

}  // namespace

std::string PeProblem(const std::string& bytes, uint16_t machine) {
  const PeHeaders pe = ReadPeHeaders(bytes);
  // The machine field comes before anything that can be cut short, and a host
  // of the other architecture is the answer however whole the file is.
  if (machine != 0 && pe.machine != 0 && pe.machine != machine) {
    return "a DLL for " + MachineName(pe.machine) + ", and this program is " + MachineName(machine) +
           ": load it with a host built for " + MachineName(pe.machine);
  }
  if (!pe.error.empty()) return pe.error;
  if ((pe.characteristics & kCoffDll) == 0) return "a Windows program, not a DLL";
  for (const PeSection& s : pe.sections) {
    // Sections without file bytes, such as uninitialized data, are passed over because their
    // offset need not mean anything. For the others the offset is tested first, which keeps the
    // subtraction from wrapping.
    if (s.rawSize > 0 && (s.rawOffset > bytes.size() || s.rawSize > bytes.size() - s.rawOffset)) {
      return "truncated: section " + s.name + " ends at byte " + std::to_string(size_t{s.rawOffset} + s.rawSize) +
             ", the file has " + std::to_string(bytes.size());
    }
  }
  return {};
}

// Collects the named exports first, marking the function slots they refer to, then adds the
// unmarked slots by ordinal. A failure partway leaves the names found so far beside the error, so
// a caller must look at the error first.
ExportTable ReadPeExports(const std::string& bytes) {
  ExportTable out;
  const PeHeaders pe = ReadPeHeaders(bytes);
  if (!pe.error.empty()) {
    out.error = pe.error;
    return out;
  }
  if (!pe.hasExportEntry || pe.exportRva == 0) {
    out.error = "no export directory";
    return out;
  }
  // IMAGE_EXPORT_DIRECTORY: ordinal base at 16, function and name counts at 20
  // and 24, then the addresses of the function, name and name-ordinal arrays.
  constexpr size_t kDirectorySize = 40;
  const size_t dir = OffsetOf(pe, pe.exportRva, bytes.size());
  // OffsetOf vouches only for the first byte, so the remaining length is checked before the fixed
  // fields are read.
  if (dir == std::string::npos || bytes.size() - dir < kDirectorySize) {
    out.error = "the export directory lies outside the file";
    return out;
  }
  const uint32_t base = Le(bytes, dir + 16, 4);
  const uint32_t functions = Le(bytes, dir + 20, 4);
  const uint32_t names = Le(bytes, dir + 24, 4);
  const size_t nameTable = OffsetOf(pe, Le(bytes, dir + 32, 4), bytes.size());
  const size_t ordinalTable = OffsetOf(pe, Le(bytes, dir + 36, 4), bytes.size());
  // Each name takes a 4-byte address and a 2-byte slot index, so 10 names need 40 and 20 bytes.
  // With no names, both tables may be absent.
  if (names > 0 && (nameTable == std::string::npos || ordinalTable == std::string::npos ||
                    bytes.size() - nameTable < size_t{names} * 4 || bytes.size() - ordinalTable < size_t{names} * 2)) {
    out.error = "the export name table lies outside the file";
    return out;
  }
  std::vector<bool> named(functions, false);
  for (uint32_t i = 0; i < names; ++i) {
    // The table holds image addresses, not file offsets, so each one is mapped through the
    // sections separately.
    const size_t at = OffsetOf(pe, Le(bytes, nameTable + 4 * size_t{i}, 4), bytes.size());
    if (at == std::string::npos) {
      out.error = "export name " + std::to_string(i) + " lies outside the file";
      return out;
    }
    const size_t end = bytes.find('\0', at);
    out.names.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // The entry is an index into the function array, without the ordinal base. An index beyond
    // that array marks nothing, though the name stays listed.
    const uint32_t index = Le(bytes, ordinalTable + 2 * size_t{i}, 2);
    if (index < functions) named[index] = true;
  }
  // Exports by ordinal alone are exports too; an empty slot is none.
  const size_t addressTable = OffsetOf(pe, Le(bytes, dir + 28, 4), bytes.size());
  for (uint32_t i = 0; i < functions && addressTable != std::string::npos; ++i) {
    // Slots whose address lies past the end of the file are skipped without an error.
    if (named[i] || bytes.size() - addressTable < 4 * (size_t{i} + 1)) continue;
    // With base 1, an unnamed function in slot 4 is listed as "ordinal 5".
    if (Le(bytes, addressTable + 4 * size_t{i}, 4) != 0) out.names.push_back("ordinal " + std::to_string(base + i));
  }
  return out;
}

#if defined(_WIN32)

std::string ImageProblem(const std::string& path) {
  std::string error;
  const std::string bytes = FileBytes(path, error);
  return error.empty() ? PeProblem(bytes, kThisMachine) : error;
}

ExportTable ReadExports(const std::string& path) {
  std::string error;
  const std::string bytes = FileBytes(path, error);
  if (!error.empty()) return ExportTable{error, {}};
  return ReadPeExports(bytes);
}

#else

std::string ImageProblem(const std::string& path) {
  // Not blocking on a FIFO: it is refused below, unopened by anyone else.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = std::string("cannot open: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    // This also turns away directories and devices before libelf reads from them.
    problem = "not a regular file";
  } else {
    problem = ElfProblem(fd, static_cast<uint64_t>(info.st_size));
  }
  ::close(fd);
  return problem;
}

// Opens the file itself and reads it without loading it, so none of the module's code runs. It
// does not repeat the machine and segment checks of ElfProblem.
ExportTable ReadElfExports(const std::string& path) {
  ExportTable out;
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
    // The enclosing block ends the handle before the descriptor it reads from is closed.
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
      out.error = "not an ELF file: " + ElfError();
    } else {
      bool found = false;
      for (Elf_Scn* s = elf_nextscn(elf.get(), nullptr); s != nullptr; s = elf_nextscn(elf.get(), s)) {
        GElf_Shdr header;
        // Only the dynamic symbol table counts, since that is the one the dynamic loader searches.
        // The full table may list more, and stripping removes it.
        if (gelf_getshdr(s, &header) == nullptr || header.sh_type != SHT_DYNSYM) continue;
        found = true;
        ReadSymbolTable(elf.get(), s, header, out);
      }
      // A table that is present but offers nothing gives an empty list and no error.
      if (!found) out.error = "no dynamic symbol table";
    }
  }
  ::close(fd);
  return out;
}

ExportTable ReadExports(const std::string& path) { return ReadElfExports(path); }

#endif

// "_Z3addii" becomes "add(int, int)"; a symbol the demangler rejects comes back as given. The
// demangler allocates its result with malloc, hence the std::free deleter.
std::string Demangle(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : symbol;
}

}  // namespace ccdhost
