// ombrel-pack's private scratch directory, where the archives it inspects on the way are kept,
// and the handlers of SIGINT, SIGTERM and SIGHUP that remove it and a temporary OUT before the
// signal ends the program.
#ifndef OMBREL_PACK_SCRATCH_H
#define OMBREL_PACK_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrel_pack {

// The only names made in the scratch directory, so that a signal handler can remove them with
// unlink and rmdir alone.
const char* const TAR_STREAM_FILE = "source.tar";
const char* const TAR_ERRORS_FILE = "tar.err";
const char* const SOURCE_ARCHIVE_FILE = "source.tar.gz";
const char* const READ_ARCHIVE_FILE = "read.tar.gz";

// A fresh directory under $TMPDIR (or /tmp), removed with its files at the end of the scope and
// by the signal handlers. At most one exists at a time. A Failure when it cannot be made.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The path of `name`, one of the names above.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Creates or empties the file `name` and writes `bytes` to it.
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
};

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (a signal the caller ignores stays
// ignored), and ignores SIGPIPE: a reader of standard output that went away is a failed write.
void installSignalHandlers();

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_SCRATCH_H
