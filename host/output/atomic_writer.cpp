// Atomic file output over POSIX calls: O_EXCL temporary, write loop, fsync,
// close, then rename (renameat2 without replacing unless asked to).
#include "host/output/atomic_writer.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/session/host_error.h"

namespace ccdhost {
namespace {

namespace fs = std::filesystem;

// Small enough that a killed write is seen mid-file, large enough to cost nothing.
constexpr size_t kChunkBytes = 64 * 1024;
// Temporary names are made unique by pid and a counter; a stale one from a
// killed run is skipped.
constexpr int kMaxNameAttempts = 100;
// Room kept in a temporary name for its counter: any unsigned 32-bit value.
constexpr size_t kCounterDigits = 10;

std::atomic<WriteFaultHook> faultHook{nullptr};

int Injected(WriteStep step, size_t written) {
  const WriteFaultHook hook = faultHook.load();
  return hook != nullptr ? hook(step, written) : 0;
}

// Runs one step: the hook's errno if it injects one, else the call's result.
template <typename Call>
int Step(WriteStep step, size_t written, Call call) {
  if (const int injected = Injected(step, written); injected != 0) {
    errno = injected;
    return -1;
  }
  return call();
}

[[noreturn]] void Fail(const OutputFile& file, const char* what, int error) {
  throw HostError("cannot write " + std::string(file.kind) + " '" + Printable(file.path) + "' (" + what +
                  "): " + std::strerror(error));
}

// The temporary file: removed unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const OutputFile& file) : file_(file) {
    const fs::path target(file.target);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Hidden, beside the target: ".NAME.tmp-PID-N", with NAME cut short when
    // the whole would be longer than the folder allows a name to be, so every
    // name that may be written can be.
    const std::string tail = ".tmp-" + std::to_string(::getpid()) + "-";
    std::string name = target.filename().string();
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t limit = nameMax > 0 ? static_cast<size_t>(nameMax) : size_t{NAME_MAX};
    const size_t room = limit > 1 + tail.size() + kCounterDigits ? limit - 1 - tail.size() - kCounterDigits : 1;
    if (name.size() > room) name.resize(room);
    const std::string prefix = "." + name + tail;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      path_ = (folder / (prefix + std::to_string(counter++))).string();
      // 0666 before the umask, as any new file of the user's.
      fd_ = Step(WriteStep::kCreate, 0,
                 [&] { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
      if (fd_ >= 0) return;
      if (errno != EEXIST) break;
    }
    const int error = errno;
    path_.clear();
    Fail(file_, "create a temporary file beside it", error);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // A replaced file keeps its permissions.
  void KeepMode() {
    struct stat old {};
    if (::stat(file_.target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
    if (::fchmod(fd_, old.st_mode & 07777) != 0) Fail(file_, "copy the permissions of the file it replaces", errno);
  }

  void Write(std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
      const size_t chunk = std::min(kChunkBytes, bytes.size() - written);
      const ssize_t n = Step(WriteStep::kWrite, written, [&] {
        return static_cast<int>(::write(fd_, bytes.data() + written, chunk));
      });
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(file_, "write", errno);
      written += static_cast<size_t>(n);
    }
  }

  void SyncAndClose() {
    if (Step(WriteStep::kSync, 0, [&] { return ::fsync(fd_); }) != 0) Fail(file_, "sync to disk", errno);
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error.
    if (Step(WriteStep::kClose, 0, [&] { return ::close(fd); }) != 0) Fail(file_, "close", errno);
  }

  void RenameOnto(const std::string& target, bool replace) {
    const int result = Step(WriteStep::kRename, 0, [&] {
      if (replace) return ::rename(path_.c_str(), target.c_str());
      const int renamed = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (renamed == 0 || (errno != EINVAL && errno != ENOSYS)) return renamed;
      // A file system without RENAME_NOREPLACE: link refuses an existing name too.
      if (::link(path_.c_str(), target.c_str()) != 0) return -1;
      ::unlink(path_.c_str());
      return 0;
    });
    if (result != 0) {
      if (errno == EEXIST) {
        throw HostError(ExistsMessage(file_), kExitOutput);  // it appeared after the checks
      }
      Fail(file_, "rename into place", errno);
    }
    path_.clear();
  }

 private:
  const OutputFile& file_;
  std::string path_;
  int fd_ = -1;
};

// Makes the rename itself durable. Some file systems cannot sync a folder.
void SyncFolder(const OutputFile& file) {
  const fs::path target(file.target);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int synced = Step(WriteStep::kSyncFolder, 0, [&] { return ::fsync(fd); });
  const int error = errno;
  ::close(fd);
  // The new file is in place and the old one gone: saying it was not written would be false.
  if (synced != 0 && error != EINVAL) {
    throw HostError("wrote " + std::string(file.kind) + " '" + Printable(file.path) +
                        "', but could not make it durable (sync its folder): " + std::strerror(error) +
                        "; it is in place now, yet a crash of the system could still lose it",
                    kExitNotDurable);
  }
}

}  // namespace

void WriteFileAtomically(const OutputFile& file, std::string_view bytes) {
  TemporaryFile temporary(file);
  temporary.KeepMode();
  temporary.Write(bytes);
  temporary.SyncAndClose();
  temporary.RenameOnto(file.target, file.overwrite);
  SyncFolder(file);
}

void SetWriteFaultHook(WriteFaultHook hook) { faultHook.store(hook); }

}  // namespace ccdhost
