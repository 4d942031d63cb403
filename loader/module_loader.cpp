// Module loading over dlopen, or LoadLibrary on Windows.
#include "loader/module_loader.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#endif

namespace ccdhost {
namespace {

// Names whichever entry points the module lacks.
std::string MissingEntryPoints(const std::string& path, bool hasNew, bool hasDelete) {
  std::string missing = hasNew ? "" : TELVO_NEW_PLUGIN_SYMBOL;
  if (!hasDelete) missing += std::string(missing.empty() ? "" : " and ") + TELVO_DELETE_PLUGIN_SYMBOL;
  return "module '" + path + "' does not export " + missing;
}

}  // namespace

#if defined(_WIN32)

namespace {

// The system's text for a Windows error code, with the code itself.
std::string ErrorText(DWORD code) {
  char text[512] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == '.' || text[length - 1] == ' ')) {
    --length;
  }
  std::string message(text, length);
  if (message.empty()) message = "unknown error";
  return message + " (error " + std::to_string(code) + ")";
}

// GetProcAddress returns a generic function pointer; void (*)() converts to
// any other function pointer without a cast-function-type warning.
template <typename Fn>
Fn ProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace

std::string ModuleFileProblem(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "cannot open module '" + path + "': " + ErrorText(::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "cannot open module '" + path + "': not a regular file (a folder)";
  return {};
}

LoadedModule::LoadedModule(const std::string& path) : path_(path) {
  error_ = ModuleFileProblem(path);
  if (!error_.empty()) return;
  // LoadLibrary searches its DLL path for any relative name, even ".\\x.dll",
  // so the program's own folder would come first: make the path full, relative
  // to the current folder as dlopen takes it.
  std::string openPath = path;
  for (char& c : openPath) {
    if (c == '/') c = '\\';
  }
  const DWORD fullSize = ::GetFullPathNameA(openPath.c_str(), 0, nullptr, nullptr);
  if (fullSize > 0) {
    std::string full(fullSize, '\0');
    const DWORD length = ::GetFullPathNameA(openPath.c_str(), fullSize, full.data(), nullptr);
    if (length > 0 && length < fullSize) openPath.assign(full, 0, length);
  }
  // No message box for a missing dependency: the caller gets the error instead.
  DWORD previousMode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE module = ::LoadLibraryA(openPath.c_str());
  const DWORD loadError = ::GetLastError();
  ::SetThreadErrorMode(previousMode, nullptr);
  if (module == nullptr) {
    error_ = "'" + path + "' is not a loadable module: " + ErrorText(loadError);
    return;
  }
  newPlugIn_ = ProcAddress<NewPlugInFn>(module, TELVO_NEW_PLUGIN_SYMBOL);
  deletePlugIn_ = ProcAddress<DeletePlugInFn>(module, TELVO_DELETE_PLUGIN_SYMBOL);
  if (!ok()) {
    error_ = MissingEntryPoints(path, newPlugIn_ != nullptr, deletePlugIn_ != nullptr);
    newPlugIn_ = nullptr;
    deletePlugIn_ = nullptr;
    ::FreeLibrary(module);
    return;
  }
  handle_ = module;
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

#else

namespace {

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

struct ElfCloser {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};

std::string ElfError() {
  const char* message = elf_errmsg(-1);
  return message != nullptr ? message : "unknown libelf error";
}

// Why the open file cannot be a complete shared object of this machine, or
// empty. libelf reads with read(2); the dynamic loader maps the segments, and
// a segment past the end of the file faults on first touch (SIGBUS).
std::string ElfProblem(int fd, uint64_t fileSize) {
  if (elf_version(EV_CURRENT) == EV_NONE) return "libelf is out of date";
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return "not an ELF file";
  const char* ident = elf_getident(elf.get(), nullptr);
  GElf_Ehdr header;
  if (ident == nullptr || gelf_getehdr(elf.get(), &header) == nullptr) return "unreadable ELF header: " + ElfError();
  if (static_cast<unsigned char>(ident[EI_CLASS]) != kElfClass) {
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
  if (elf_getphdrnum(elf.get(), &count) != 0) return "unreadable program headers: " + ElfError();
  if (count == 0) return "a shared object without program headers";
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &segment) == nullptr) {
      return "program header " + std::to_string(i) + " is unreadable (truncated file?): " + ElfError();
    }
    if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset) {
      return "truncated: segment " + std::to_string(i) + " ends at byte " +
             std::to_string(segment.p_offset + segment.p_filesz) + ", the file has " + std::to_string(fileSize);
    }
  }
  return {};
}

// What kind of file a module path names when it is not a regular one.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::string ModuleFileProblem(const std::string& path) {
  // stat, not open: opening a FIFO waits for a writer, and a device may do anything.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "cannot open module '" + path + "': " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) {
    return "cannot open module '" + path + "': not a regular file (" + FileKind(info.st_mode) + ")";
  }
  return {};
}


LoadedModule::LoadedModule(const std::string& path) : path_(path) {
  error_ = ModuleFileProblem(path);
  if (!error_.empty()) return;
  // Non-blocking all the same: the path may have been swapped since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error_ = "cannot open module '" + path + "': " + std::strerror(errno);
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error_ = "cannot open module '" + path + "': " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error_ = "cannot open module '" + path + "': not a regular file (" + FileKind(info.st_mode) + ")";
  } else if (const std::string problem = ElfProblem(fd, static_cast<uint64_t>(info.st_size)); !problem.empty()) {
    error_ = "'" + path + "' is not a loadable module: " + problem;
  }
  ::close(fd);
  if (!error_.empty()) return;
  // A path without a slash would make dlopen search the library path instead.
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  handle_ = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = "'" + path + "' is not a loadable module: " + (why != nullptr ? why : "unknown error");
    return;
  }
  newPlugIn_ = reinterpret_cast<NewPlugInFn>(::dlsym(handle_, TELVO_NEW_PLUGIN_SYMBOL));
  deletePlugIn_ = reinterpret_cast<DeletePlugInFn>(::dlsym(handle_, TELVO_DELETE_PLUGIN_SYMBOL));
  if (!ok()) {
    error_ = MissingEntryPoints(path, newPlugIn_ != nullptr, deletePlugIn_ != nullptr);
    newPlugIn_ = nullptr;
    deletePlugIn_ = nullptr;
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

#endif

PlugInPtr LoadedModule::NewCamera() const {
  if (!ok()) return PlugInPtr(nullptr, PlugInDeleter{});
  return PlugInPtr(newPlugIn_(), PlugInDeleter{deletePlugIn_});
}

std::string ResultName(int32_t code) {
  switch (code) {
    case ResultOk: return "ResultOk";
    case ErrOutOfMemory: return "ErrOutOfMemory";
    case ErrBadSubframe: return "ErrBadSubframe";
    case ErrNotOpen: return "ErrNotOpen";
    default: return "result " + std::to_string(code);
  }
}

std::string StatusName(int32_t status) {
  switch (status) {
    case StatusReading: return "StatusReading";
    case StatusExposing: return "StatusExposing";
    case StatusIdle: return "StatusIdle";
    default: return "status " + std::to_string(status);
  }
}

}  // namespace ccdhost
