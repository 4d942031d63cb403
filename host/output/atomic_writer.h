// The one way ccdhost writes a file that a user keeps: to a temporary name in
// the target's folder, every step checked, synced, then renamed into place.
#ifndef CCDSIM_HOST_OUTPUT_ATOMIC_WRITER_H
#define CCDSIM_HOST_OUTPUT_ATOMIC_WRITER_H

#include <cstddef>
#include <string_view>

#include "host/output/output_paths.h"

namespace ccdhost {

// Writes `bytes` to file.target. Until the rename nothing at the target
// changes; an existing file is replaced only when file.overwrite is set, else
// it is refused even if it appeared after CheckOutputFiles. On failure the
// temporary file is removed and HostError names file.path and the system's
// reason. A failure after the rename (the folder's sync) leaves the new file
// in place: HostError then says so, with kExitNotDurable.
void WriteFileAtomically(const OutputFile& file, std::string_view bytes);

// Steps of a write, in order, for the fault hook.
enum class WriteStep { kCreate, kWrite, kSync, kClose, kRename, kSyncFolder };

// Test seam: called before each step, kWrite once per chunk with the bytes
// already written. A non-zero return fails that step with that errno, as the
// system call would; the hook may also end the process to model a kill.
using WriteFaultHook = int (*)(WriteStep step, size_t written);
void SetWriteFaultHook(WriteFaultHook hook);

}  // namespace ccdhost

#endif
