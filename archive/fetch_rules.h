// What a fetch accepts of an archive's layout, beyond what unpacking refuses: the rules that
// ombrel-fetch applies before unpacking and that ombrel-pack and its --check apply before they
// call an image good, so that what the packer accepts the default fetch unpacks.
//
// A pure function of the member names: it decides nothing about safety (what tar makes is judged
// on disk), only whether unpacking without the top directory keeps every member. Here too is the
// rule of tar's strip, the names and paths it gives members, which the judge (archive_judge.h)
// places members by.
#ifndef OMBREL_ARCHIVE_FETCH_RULES_H
#define OMBREL_ARCHIVE_FETCH_RULES_H

#include <string>
#include <vector>

#include "archive/archive_reader.h"

namespace ombrel {
namespace archive {

// The name tar gives a stored member name with `strip` leading components dropped, as its
// --strip-components does: leading slashes are skipped, "." counts as a component, and the
// rest is kept as it stands. False when the name ends before `strip` components, each ended by
// a slash, are stripped, and tar skips the member; "top/" with strip 1 gives true and an empty
// name.
bool strippedMemberName(const std::string& stored, unsigned strip, std::string* out);

// The path components tar gives a member named `stored` on disk, below the directory it unpacks
// into: `strip` leading components dropped as strippedMemberName drops them, then, as tar does
// for safety, everything up to the last ".." component ("top/a/../b" with strip 1 gives b). False
// when the strip leaves no name, and tar skips the member; true with no components for a name
// that lands on the directory itself ("top/." with strip 1). GNU tar drops up to the last ".."
// before it strips, and unpacks no member whose own name holds a ".." (it skips it with an
// error): the orders differ only for such names, and for hard-link targets, which the reader
// refuses when they hold a "..".
bool unpackedPath(const std::string& stored, unsigned strip, std::vector<std::string>* components);

struct FetchLayout {
  bool accepted = false;
  // Why not, when not accepted: one sentence, without the archive's name, saying what to do.
  std::string reason;
  // The top directory every member lies in ("." for an archive made with tar -C dir .); empty
  // when the archive has none.
  std::string topDirectory;
  // The single path components that unpacking creates at the top of the directory, sorted.
  std::vector<std::string> topNames;
};

// Judges the archive's layout for unpacking with its top directory stripped (`keepRoot` false,
// the default fetch) or as it is. Without the strip every layout is accepted. With it, every
// member must lie in one top directory: a file beside the top directory would be dropped and
// two top directories would be merged.
FetchLayout judgeFetchLayout(const Inspection& inspection, bool keepRoot);

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_FETCH_RULES_H
