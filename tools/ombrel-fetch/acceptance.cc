#include "tools/ombrel-fetch/acceptance.h"

#include <algorithm>
#include <limits>

#include "archive/archive_judge.h"
#include "archive/fetch_rules.h"

namespace ombrel_fetch {

namespace archive = ombrel::archive;

const char* const JOURNAL_SUFFIX = ".ombrel-fetch";
const char* const PLACED_SUFFIX = ".ombrel-fetch.placed";
const char* const PARTIAL_SUFFIX = ".partial";

namespace {

// Whether the archive judge accepts the members unpacked with `strip`; its refusal in `*refusal`.
bool judgement(const archive::Inspection& inspection, unsigned strip, archive::Refusal* refusal) {
  try {
    archive::judgeForUnpacking(inspection, strip);
  } catch (const archive::ArchiveError& e) {
    *refusal = e.refusal();
    return false;
  }
  return true;
}

}  // namespace

archive::Limits readingLimits(const AcceptanceRules& rules) {
  archive::Limits limits;
  if (!rules.untar) return limits;
  limits.maxUnpackedBytes = rules.maxSize;
  // The whole tar stream: the files, and for each member its headers (long names and pax
  // records included) and padding, generously, for the files and as many other members; the
  // rest of a stream of compressed zeros is not worth inflating.
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  const uint64_t headers =
      rules.maxFiles > (most - (16u << 20)) / 8192 ? most : rules.maxFiles * 8192 + (16u << 20);
  limits.maxInflatedBytes = rules.maxSize > most - headers ? most : rules.maxSize + headers;
  return limits;
}

OwnFileNames ownFileNames(const std::string& base) {
  OwnFileNames names;
  names.archive = base;
  names.journal = "." + base + JOURNAL_SUFFIX;
  names.making = names.journal + ".new";
  names.record = "." + base + PLACED_SUFFIX;
  names.partial = base + PARTIAL_SUFFIX;
  names.oldJournal = base + JOURNAL_SUFFIX;
  names.oldRecord = base + PLACED_SUFFIX;
  return names;
}

std::vector<std::string> ownNames(const std::string& fileName) {
  // NAME may lie in a subdirectory of DIR; its first component is what DIR holds.
  const std::vector<std::string> parts = archive::pathComponents(fileName);
  if (parts.size() > 1) return {parts[0]};
  const OwnFileNames own = ownFileNames(parts.empty() ? fileName : parts[0]);
  return {own.archive, own.journal,    own.making,   own.record,
          own.partial, own.oldJournal, own.oldRecord};
}

std::string ownNameAmong(const std::vector<std::string>& topNames, const std::string& fileName) {
  for (const std::string& own : ownNames(fileName))
    if (std::find(topNames.begin(), topNames.end(), own) != topNames.end()) return own;
  return "";
}

uint64_t fileCount(const archive::Inspection& inspection) {
  uint64_t files = 0;
  for (const archive::Entry& entry : inspection.entries)
    if (entry.type == archive::EntryType::Regular || entry.type == archive::EntryType::HardLink)
      ++files;
  return files;
}

Acceptance acceptArchive(const archive::Inspection& inspection, const AcceptanceRules& rules) {
  Acceptance result;
  if (!rules.untar) {
    result.accepted = true;
    return result;
  }
  const archive::FetchLayout layout = archive::judgeFetchLayout(inspection, rules.keepRoot);
  if (!layout.accepted) {
    result.reason = layout.reason;
    return result;
  }
  const uint64_t files = fileCount(inspection);
  if (files > rules.maxFiles) {
    result.reason = "it holds " + std::to_string(files) + " files, more than --max-files " +
                    std::to_string(rules.maxFiles) + " (--max-size and --max-files set the limits)";
    result.overLimits = true;
    return result;
  }
  const unsigned strip = rules.keepRoot ? 0 : 1;
  if (!judgement(inspection, strip, &result.refusal)) {
    result.membersRefused = true;
    // What only the strip makes refusable (a relative link that climbs out of the top
    // directory's place) unpacks with it.
    archive::Refusal kept;
    result.acceptedWithRoot = strip > 0 && judgement(inspection, 0, &kept);
    return result;
  }
  const std::string own = ownNameAmong(layout.topNames, rules.fileName);
  if (!own.empty()) {
    result.reason = "the archive holds '" + own + "' at the top of what it unpacks, a name " +
                    "ombrel-fetch keeps for its own files";
    return result;
  }
  result.accepted = true;
  result.topNames = layout.topNames;
  return result;
}

}  // namespace ombrel_fetch
