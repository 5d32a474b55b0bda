// SOURCE as the packer takes it: a directory archived by tree.h and gzipped, or a gzip tar
// archive read whole, each inspected member by member; and what the archive's members and
// layout mean for a fetch (the same judgement as --check's).
#ifndef OMBREL_PACK_SOURCE_H
#define OMBREL_PACK_SOURCE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "tools/ombrel-pack/scratch.h"

namespace ombrel_pack {

// What the archive's members and layout mean for a fetch: refused members are an error; a
// layout the default fetch refuses is one too, unless `flat` accepts it with a warning.
struct Verdict {
  bool refused = false;
  std::string reason;
  bool flatOnly = false;  // the default fetch refuses the layout, --keep-root unpacks it
};

Verdict judgeForFetch(const ombrel::archive::Inspection& inspection, bool flat);

// The reason an archive check gives, without the name of the scratch file it read.
std::string reasonOf(const ombrel::archive::ArchiveError& error, const std::string& scratchFile);

struct Source {
  std::vector<uint8_t> archive;
  std::vector<uint8_t> tar;  // the tar stream, when the packer made it
  ombrel::archive::Inspection inspection;
  std::string description;  // "directory ... archived as TOP/: N members, B bytes unpacked"
};

struct SourceRequest {
  std::string path;
  std::string top;    // the top directory of a directory SOURCE ("": its own name)
  uint64_t room = 0;  // the most bytes an archive SOURCE may hold
  std::optional<uint32_t> sourceDateEpoch;
};

// Reads SOURCE: a Failure naming it when it is neither a directory nor a gzip tar archive, is
// empty, or does not fit `room`; a UsageError for a top directory given with an archive.
Source loadSource(const SourceRequest& request, const Scratch& scratch);

// Sets the modification time in the header of the gzip member that begins `gz`.
void setGzipTime(std::vector<uint8_t>& gz, uint32_t time);

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_SOURCE_H
