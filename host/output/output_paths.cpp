// Output names and their checks, with lstat/stat and access for the reasons.
#include "host/output/output_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "host/session/host_error.h"

namespace ccdhost {
namespace {

namespace fs = std::filesystem;

// Builds numbered output names and refuses paths that cannot be written or replaced, throwing
// HostError with kExitOutput at the first problem. CheckOutputFiles drives the checks: for each
// file it tests the name, lets CheckExisting fill in target, checks the target's folder unless
// that folder already passed, and then looks for an earlier output with the same resolved path.
// The order matters because the folder and duplicate checks both read target. Paths go into
// messages through Quoted, which escapes control characters.
[[noreturn]] void Refuse(const std::string& message) { throw HostError(message, kExitOutput); }

std::string Quoted(const std::string& text) {
  std::string quoted = Printable(text);
  quoted.insert(quoted.begin(), '\'');
  quoted.push_back('\'');
  return quoted;
}

// A bare name such as "m31.fits" has no parent, so "." stands for the current folder; stat on an
// empty string would fail.
std::string FolderOf(const std::string& path) {
  const fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : ".";
}

// Resolves file.target, refusing what cannot be replaced by a regular file.
void CheckExisting(OutputFile& file) {
  file.target = file.path;
  struct stat link {};
  // lstat examines the link itself. With stat, a link whose target is gone would give ENOENT too
  // and pass for a new file.
  if (::lstat(file.path.c_str(), &link) != 0) {
    if (errno == ENOENT) return;  // a new file; its folder is checked next
    Refuse(std::string(file.flag) + ": cannot use " + Quoted(file.path) + ": " + std::strerror(errno));
  }
  struct stat info = link;
  if (S_ISLNK(link.st_mode)) {
    std::error_code error;
    // canonical needs every component to exist, so a dangling link or a loop of links is refused
    // here with the system's reason.
    const fs::path resolved = fs::canonical(file.path, error);
    if (error) {
      Refuse(std::string(file.flag) + ": " + Quoted(file.path) + " is a symbolic link that cannot be followed: " +
             error.message());
    }
    file.target = resolved.string();
    if (::stat(file.target.c_str(), &info) != 0) {
      Refuse(std::string(file.flag) + ": cannot use " + Quoted(file.path) + ": " + std::strerror(errno));
    }
  }
  if (S_ISDIR(info.st_mode)) Refuse(std::string(file.flag) + ": " + Quoted(file.path) + " is a folder, not a file");
  if (!S_ISREG(info.st_mode)) {
    Refuse(std::string(file.flag) + ": " + Quoted(file.path) + " is not a regular file; only those are replaced");
  }
  // Only an existing regular file gets this far, either named directly or reached through a link.
  if (!file.overwrite) Refuse(ExistsMessage(file));
}

void CheckFolder(const OutputFile& file, const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    Refuse(std::string(file.flag) + ": folder " + Quoted(folder) + " of " + Quoted(file.path) + ": " +
           std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    Refuse(std::string(file.flag) + ": " + Quoted(folder) + " in " + Quoted(file.path) + " is not a folder");
  }
  // The temporary file and the rename both need write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    Refuse(std::string(file.flag) + ": cannot write in folder " + Quoted(folder) + ": " + std::strerror(errno));
  }
}

}  // namespace

std::string NumberedPath(const std::string& pattern, int index, int count) {
  const std::string token = "{n}";
  const std::string number = std::to_string(index);
  std::string path = pattern;
  bool replaced = false;
  // The search resumes after the inserted digits, so each token is replaced once: "a{n}_{n}.png"
  // with index 3 becomes "a3_3.png".
  for (size_t at = path.find(token); at != std::string::npos; at = path.find(token, at + number.size())) {
    path.replace(at, token.size(), number);
    replaced = true;
  }
  if (replaced || count <= 1) return path;
  const fs::path p(pattern);
  // Only the last extension is split off: with index 2 and count 3, "out/m31.fits" gives
  // "out/m31-2.fits" and "run.tar.gz" gives "run.tar-2.gz".
  return (p.parent_path() / (p.stem().string() + "-" + number + p.extension().string())).string();
}

void CheckPattern(const std::string& pattern, const char* flag) {
  // filename() is empty for "out/", and it is "." or ".." for a path ending in one of those.
  const fs::path name = fs::path(pattern).filename();
  if (name.empty() || name == "." || name == "..") {
    Refuse(std::string(flag) + ": " + Quoted(pattern) + " names a folder; give a file name");
  }
}

void CheckOutputFiles(std::vector<OutputFile>& files) {
  // Each folder is checked and resolved once, whatever the count.
  std::map<std::string, fs::path> folders;
  // The pointers refer to elements of `files`, which stay put because the loop never resizes the
  // vector.
  std::map<fs::path, const OutputFile*> seen;
  for (OutputFile& file : files) {
    CheckPattern(file.path, file.flag);
    CheckExisting(file);
    // Taken from target rather than path, so for a link the folder that must be writable is the
    // one holding the real file.
    const std::string folder = FolderOf(file.target);
    auto known = folders.find(folder);
    if (known == folders.end()) {
      CheckFolder(file, folder);
      std::error_code error;
      fs::path resolved = fs::canonical(folder, error);
      // Should canonical fail, the absolute path is the fallback key, which still makes relative
      // spellings comparable.
      known = folders.emplace(folder, error ? fs::absolute(folder) : resolved).first;
    }
    // The resolved folder and the name: "./x", "x" and a link's target compare equal.
    const auto [at, added] = seen.emplace(known->second / fs::path(file.target).filename(), &file);
    if (!added) {
      // emplace keeps the entry already present, so `at` leads to the earlier output and the
      // message can name both options.
      const OutputFile& first = *at->second;
      Refuse(std::string(first.flag) + " " + Quoted(first.path) + " and " + file.flag + " " + Quoted(file.path) +
             " are the same file");
    }
  }
}

std::string Printable(const std::string& path) {
  std::string shown;
  for (const char c : path) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the < 0x20 test;
    // as unsigned they are shown unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      case '\\': shown += "\\\\"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          shown += "\\x";
          // High nibble first, then low: byte 0x1B is shown as \x1b.
          shown += kHex[byte >> 4];
          shown += kHex[byte & 0xF];
        } else {
          shown += c;
        }
    }
  }
  return shown;
}

std::string ExistsMessage(const OutputFile& file) {
  return std::string(file.flag) + ": " + Quoted(file.path) + " exists; pass --overwrite to replace it";
}

}  // namespace ccdhost
