// What ombrel-fetch accepts of an archive before it unpacks it: the layout rules every fetch
// shares with the packer (archive/fetch_rules.h), the judgement of its members for unpacking
// (archive/archive_judge.h), the limits of the command line, and the tool's own names beside
// the archive. Pure functions of what the archive's reading found.
#ifndef OMBREL_FETCH_ACCEPTANCE_H
#define OMBREL_FETCH_ACCEPTANCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "core/defaults.h"

namespace ombrel_fetch {

// What the tool keeps beside NAME in its directory: the journal of a fetch under way, the
// record of the names it placed in DIR, and what --keep-partial keeps. The journal and the
// record take hidden names (a leading dot), so that a listing, a glob or a `diff -r` against the
// board's tree shows only the archive and the tree.
extern const char* const JOURNAL_SUFFIX;  // ".ombrel-fetch"
extern const char* const PLACED_SUFFIX;   // ".ombrel-fetch.placed"
extern const char* const PARTIAL_SUFFIX;  // ".partial"

// The names the tool keeps beside NAME, whose last component is `base`.
struct OwnFileNames {
  std::string archive;     // base
  std::string journal;     // .base.ombrel-fetch
  std::string making;      // .base.ombrel-fetch.new: the journal while it is made and marked
  std::string record;      // .base.ombrel-fetch.placed
  std::string partial;     // base.partial
  std::string oldJournal;  // base.ombrel-fetch: where earlier versions kept the journal
  std::string oldRecord;   // base.ombrel-fetch.placed: and the record
};
OwnFileNames ownFileNames(const std::string& base);

struct AcceptanceRules {
  bool untar = true;      // false: the archive is only fetched and checked
  bool keepRoot = false;  // unpack with the top directory
  uint64_t maxSize = ombrel::core::DEFAULT_MAX_UNPACKED_BYTES;
  uint64_t maxFiles = ombrel::core::DEFAULT_MAX_FILES;     // regular files and hard links
  std::string fileName = ombrel::core::DEFAULT_FILE_NAME;  // NAME, the archive's file in DIR
};

// The limits of the archive's reading for these rules: the unpacked bytes, and all bytes the
// gzip data may inflate to (headers and padding of every member, generously). Files are
// counted once the archive is read (acceptArchive).
ombrel::archive::Limits readingLimits(const AcceptanceRules& rules);

// The names at the top of DIR that belong to the tool, not to any archive: NAME, its journal
// (and the name it is made under), its record of placed names, the names earlier versions kept
// them under, and the partial archive kept by --keep-partial; for a NAME in a subdirectory of
// DIR, that subdirectory.
std::vector<std::string> ownNames(const std::string& fileName);

// The files of an archive: its regular members and hard links.
uint64_t fileCount(const ombrel::archive::Inspection& inspection);

struct Acceptance {
  bool accepted = false;
  // Why not, unless membersRefused: one sentence saying what is wrong and, where there is one,
  // what to do.
  std::string reason;
  bool overLimits = false;      // refused by --max-files
  bool membersRefused = false;  // a member that unpacking must not create: `refusal` says which
  ombrel::archive::Refusal refusal;
  // membersRefused: the archive is accepted with its top directory kept (--keep-root).
  bool acceptedWithRoot = false;
  // The names the unpacking is expected to create at the top of DIR (the names on disk decide).
  std::vector<std::string> topNames;
};

// Judges an archive that has been read whole: its layout for unpacking with or without the top
// directory, what unpacking its members would create, the number of its files, and that nothing
// it unpacks takes one of the tool's own names.
Acceptance acceptArchive(const ombrel::archive::Inspection& inspection,
                         const AcceptanceRules& rules);

// The first of `topNames` that is one of the tool's own names, or "".
std::string ownNameAmong(const std::vector<std::string>& topNames, const std::string& fileName);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_ACCEPTANCE_H
