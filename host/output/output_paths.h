// Where a command's files go: numbered names, and the checks made on all of
// them together before the camera is touched, so a bad path costs no exposure.
#ifndef CCDSIM_HOST_OUTPUT_OUTPUT_PATHS_H
#define CCDSIM_HOST_OUTPUT_OUTPUT_PATHS_H

#include <string>
#include <vector>

namespace ccdhost {

struct OutputFile {
  std::string path;           // as given, after numbering; messages name it
  const char* kind = "file";  // "FITS file", "PNG file", ...
  const char* flag = "";      // the option it came from, e.g. "--out"
  bool overwrite = false;     // --overwrite: an existing file may be replaced
  std::string target;         // what is written: `path`, or the file a symbolic link there points to
};

// `pattern` with every "{n}" replaced by `index`; when it has none and `count`
// is above 1, "-<index>" goes before the extension instead.
std::string NumberedPath(const std::string& pattern, int index, int count);

// Refuses a pattern that names a folder rather than a file ("out/", "..").
// Throws HostError (kExitOutput) naming `flag`.
void CheckPattern(const std::string& pattern, const char* flag);

// Checks every file before anything is exposed and fills in each target:
// its folder exists and can be written, the path is not a folder or another
// kind of file, an existing file is replaced only with `overwrite` set, and no
// two outputs resolve to the same file. Throws HostError (kExitOutput).
void CheckOutputFiles(std::vector<OutputFile>& files);

// `path` with every control character escaped (\n, \r, \t,
// \xHH), and backslashes doubled, so that echoing a name cannot move the
// cursor, clear the terminal or forge a line.
std::string Printable(const std::string& path);

// The message for an existing file without --overwrite.
std::string ExistsMessage(const OutputFile& file);

}  // namespace ccdhost

#endif
