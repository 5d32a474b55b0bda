// The one file reader and the one file writer of the command-line programs.
//
// Reading takes only regular files (a symbolic link to one is followed): a FIFO, a device, a
// socket or a directory is refused before it is opened, so that an endless input such as a
// FIFO whose writer never stops or a "zero" device cannot make a program read without end,
// and no more than a given bound is ever read.
//
// Writing OUT follows the rule of the library's output file: OUT is a new file or an existing
// regular file; anything else there (a symbolic link, FIFO, socket, device or directory) is
// refused and left as it is. The bytes go to a temporary file beside OUT, are flushed to the
// disk, and the file is renamed over OUT only when every write, the flush and the close
// succeeded and OUT is still a regular file or absent; otherwise the temporary file is removed
// and OUT is as before. "-" is standard output.
#ifndef OMBREL_TOOLS_FILE_IO_H
#define OMBREL_TOOLS_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrel {
namespace tool {

// The bytes of the regular file at `path`, at most `maxBytes` of them. A Failure that names
// `what` (such as "SOURCE") and the path when it is no regular file, cannot be read, or holds
// more than `maxBytes` bytes.
std::vector<uint8_t> readRegularFile(const std::string& what, const std::string& path,
                                     uint64_t maxBytes);

// The first `maxBytes` bytes of the regular file at `path` (all of it when it is shorter); the
// rest is not read. `size`, when given, receives the file's whole size.
std::vector<uint8_t> readRegularFilePrefix(const std::string& what, const std::string& path,
                                           uint64_t maxBytes, uint64_t* size = nullptr);

// Whether `path` names standard output.
bool isStandardOutput(const std::string& path);

// Throws a Failure naming `what` and the path when writeOutputFile would refuse `path`: a
// symbolic link, FIFO, socket, device or directory there, or a directory that does not exist
// or cannot be written to. For "-": when standard output is closed.
void checkOutputPath(const std::string& what, const std::string& path);

// Writes `size` bytes to `path` (see above). A Failure that names the path and the reason when
// anything fails, with nothing left at `path` that was not there before.
void writeOutputFile(const std::string& what, const std::string& path, const uint8_t* data,
                     size_t size);

// The temporary file that writeOutputFile is writing beside OUT, or "" when there is none: for
// a signal handler, which may unlink it (the text is set before the file exists and cleared
// after it is renamed or removed).
const char* pendingTemporaryOutput();

// Creates or empties the file at `path` (mode 0600 when new) and writes `size` bytes to it, every
// write and the close checked: for a program's own scratch files, not for OUT.
void writeScratchFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace tool
}  // namespace ombrel

#endif  // OMBREL_TOOLS_FILE_IO_H
