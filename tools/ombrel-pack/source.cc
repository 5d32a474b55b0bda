#include "tools/ombrel-pack/source.h"

#include <errno.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "archive/archive_judge.h"
#include "archive/fetch_rules.h"
#include "archive/prom_layout.h"
#include "core/descriptor.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"
#include "tools/ombrel-pack/tree.h"

namespace ombrel_pack {

namespace {

namespace fs = std::filesystem;
namespace oa = ombrel::archive;
using ombrel::archive::plural;
using ombrel::tool::Failure;

// Reads the archive at `path` whole: a Failure naming `what` when it is none.
oa::Inspection inspectArchive(const std::string& path, const std::string& what, bool scratchFile) {
  try {
    oa::Inspection inspection = oa::inspect(path);
    if (inspection.entries.empty()) throw Failure(what + " is empty: the archive holds no members");
    if (!inspection.trailingZeros)
      throw Failure(what + " has " + std::to_string(inspection.trailingBytes) +
                    " bytes of other data after its last gzip member, which gzip reports as "
                    "trailing garbage");
    return inspection;
  } catch (const oa::ArchiveError& e) {
    // For a directory SOURCE the inspected file is a temporary one the user never named, so its
    // path is cut from the reason.
    const std::string reason = scratchFile ? reasonOf(e, path) : e.what();
    if (e.kind() == oa::ArchiveError::Kind::NotGzip)
      throw Failure(what + " is neither a directory nor a gzip tar archive: " + reason);
    throw Failure(what + " is not a readable gzip tar archive: " + reason);
  }
}

// The top directory of a directory SOURCE without --top: its own name.
std::string ownName(const std::string& path) {
  fs::path p = fs::absolute(path).lexically_normal();
  // A trailing slash leaves the last component empty: "tree/" in /work becomes "/work/tree/", and
  // its parent path gives "tree". "." becomes "/work/" and so gives "work", while "/" still has no
  // name and is refused below.
  if (!p.has_filename()) p = p.parent_path();
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..")
    throw Failure("SOURCE " + path + " has no name to give the top directory; use --top NAME");
  return name;
}

}  // namespace

std::string reasonOf(const oa::ArchiveError& e, const std::string& scratchFile) {
  // The reading names the file it read first; the reason alone leaves the scratch file out.
  (void)scratchFile;
  return e.reason();
}

// Judges the members with their full paths first, then the layout, then the members with one
// leading component dropped. A refused layout returns before that last step, since only unpacking
// with the root kept remains possible; `flat` then decides whether it is an error, but flatOnly is
// set either way.
Verdict judgeForFetch(const oa::Inspection& inspection, bool flat) {
  Verdict v;
  try {
    oa::judgeForUnpacking(inspection, 0);
  } catch (const oa::ArchiveError& e) {
    v.refused = true;
    v.reason = std::string("unpacking refuses a member: ") + e.what();
    return v;
  }
  const oa::FetchLayout layout = oa::judgeFetchLayout(inspection, false);
  if (!layout.accepted) {
    v.flatOnly = true;
    v.reason = layout.reason;
    if (!flat) v.refused = true;
    return v;
  }
  try {
    oa::judgeForUnpacking(inspection, 1);
  } catch (const oa::ArchiveError& e) {
    v.refused = true;
    v.reason = std::string("unpacking without the top directory refuses a member: ") + e.what();
  }
  return v;
}

void setGzipTime(std::vector<uint8_t>& gz, uint32_t time) {
  // The header: ID1 ID2 CM FLG, then MTIME, least significant byte first.
  if (gz.size() < 10) return;
  // A time of 0x01020304 is stored as 04 03 02 01 in bytes 4 to 7.
  for (int i = 0; i < 4; ++i) gz[4 + i] = static_cast<uint8_t>(time >> (8 * i));
}

Source loadSource(const SourceRequest& request, const Scratch& scratch) {
  const std::string& path = request.path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw Failure("cannot use SOURCE " + path + ": " + ombrel::core::systemMessage(errno));
  Source s;
  if (S_ISDIR(st.st_mode)) {
    const std::string top = request.top.empty() ? ownName(path) : request.top;
    std::error_code ec;
    if (fs::is_empty(path, ec))
      throw Failure("SOURCE " + path + " is empty: there is nothing to store");
    surveyDirectory(path);
    s.tar = tarDirectory(path, top, request.sourceDateEpoch, scratch);
    s.archive = oa::gzipMemberInPieces(s.tar, Z_DEFAULT_COMPRESSION);
    if (request.sourceDateEpoch) setGzipTime(s.archive, *request.sourceDateEpoch);
    scratch.write(SOURCE_ARCHIVE_FILE, s.archive);
    s.inspection = inspectArchive(scratch / SOURCE_ARCHIVE_FILE, "SOURCE " + path, true);
    s.description = "directory " + path + " archived as " + top + "/";
  } else if (S_ISREG(st.st_mode)) {
    if (!request.top.empty())
      throw ombrel::tool::UsageError("--top goes with a directory SOURCE, not an archive");
    if (st.st_size == 0) throw Failure("SOURCE " + path + " is empty");
    if (static_cast<uint64_t>(st.st_size) > request.room)
      throw Failure("SOURCE " + path + " holds " + std::to_string(st.st_size) +
                    " bytes, more than the " + std::to_string(request.room) +
                    " bytes from --at to the end of the PROM and the scan bound");
    s.archive = ombrel::tool::readRegularFile("SOURCE", path, request.room);
    s.inspection = inspectArchive(path, "SOURCE " + path, false);
    s.description = "gzip tar archive " + path;
  } else {
    throw Failure("SOURCE " + path + " is neither a directory nor a gzip tar archive: it is no " +
                  "regular file");
  }
  s.description += ": " + plural(s.inspection.entries.size(), "member", "members") + ", " +
                   plural(s.inspection.unpackedBytes, "byte", "bytes") + " unpacked";
  return s;
}

}  // namespace ombrel_pack
