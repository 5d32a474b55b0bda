#include "acceptance.h"

#include <algorithm>
#include <limits>

#include "fetch_rules.h"

namespace ombrel_fetch {

namespace archive = ombrel::archive;

archive::Limits readingLimits(const AcceptanceRules& rules) {
  archive::Limits limits;
  if (!rules.untar) return limits;
  limits.maxUnpackedBytes = rules.maxSize;
  limits.maxEntries = rules.maxFiles;
  // The whole tar stream: the files, and for each member its headers (long names and pax
  // records included) and padding, generously; the rest of a stream of compressed zeros is
  // not worth inflating.
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  const uint64_t headers =
      rules.maxFiles > (most - (16u << 20)) / 4096 ? most : rules.maxFiles * 4096 + (16u << 20);
  limits.maxInflatedBytes = rules.maxSize > most - headers ? most : rules.maxSize + headers;
  return limits;
}

std::vector<std::string> ownNames(const std::string& fileName) {
  // NAME may lie in a subdirectory of DIR; its first component is what DIR holds.
  const std::vector<std::string> parts = archive::pathComponents(fileName);
  const std::string first = parts.empty() ? fileName : parts[0];
  if (parts.size() > 1) return {first};
  return {first, fileName + ".ombrel-fetch", fileName + ".partial"};
}

std::string ownNameAmong(const std::vector<std::string>& topNames, const std::string& fileName) {
  for (const std::string& own : ownNames(fileName))
    if (std::find(topNames.begin(), topNames.end(), own) != topNames.end()) return own;
  return "";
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
