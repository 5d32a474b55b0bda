/*
 * Works out the names and paths members get once leading components are stripped, and judges from
 * an archive's member list whether its top directory can be dropped without losing or merging
 * members. The judgement walks the entries once, gathering stored first components in one set and
 * landing names in another, and ends at the first entry that breaks the rule. Nothing here keeps
 * state between calls or touches the disk.
 */
#include "archive/fetch_rules.h"

#include <algorithm>
#include <set>

namespace ombrel {
namespace archive {

namespace {

// The first component of a stored name as tar's strip counts it ("." included), and whether
// anything follows it.
std::string firstComponent(const std::string& stored, bool* more) {
  // Trailing slashes do not count as more: "top/" gives "top" with `more` false, "./x" gives "."
  // with `more` true, and a name of slashes alone gives an empty component.
  size_t at = stored.find_first_not_of('/');
  if (at == std::string::npos) at = stored.size();
  const size_t slash = stored.find('/', at);
  *more = slash != std::string::npos && stored.find_first_not_of('/', slash) != std::string::npos;
  return stored.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
}

// The first component of a name as it lands on disk: "." components and empty ones lead
// nowhere ("./x/a" and "x/a" both land at x); "" when there is none, ".." when it climbs.
std::string landingComponent(const std::string& name) {
  for (const std::string& part : pathComponents(name)) return part;
  return "";
}

}  // namespace

bool strippedMemberName(const std::string& stored, unsigned strip, std::string* out) {
  size_t at = stored.find_first_not_of('/');
  if (at == std::string::npos) at = stored.size();
  for (unsigned left = strip; left > 0; --left) {
    const size_t slash = stored.find('/', at);
    if (slash == std::string::npos) return false;
    at = slash + 1;
    // Repeated slashes are skipped only between stripped components: "a//b/c" with strip 2 gives
    // "c", but "top//a" with strip 1 gives "/a".
    if (left > 1) {
      at = stored.find_first_not_of('/', at);
      if (at == std::string::npos) return false;
    }
  }
  *out = stored.substr(at);
  return true;
}

bool unpackedPath(const std::string& stored, unsigned strip, std::vector<std::string>* components) {
  std::string rest;
  if (!strippedMemberName(stored, strip, &rest) || rest.empty()) return false;
  *components = pathComponents(rest);
  const auto lastUp = std::find(components->rbegin(), components->rend(), "..");
  // base() of a reverse iterator points one past the element found, so the ".." itself is erased
  // too: a, .., b leaves b.
  if (lastUp != components->rend()) components->erase(components->begin(), lastUp.base());
  return true;
}

FetchLayout judgeFetchLayout(const Inspection& inspection, bool keepRoot) {
  FetchLayout layout;
  std::set<std::string> tops;
  std::set<std::string> names;
  for (const Entry& entry : inspection.entries) {
    bool more = false;
    const std::string top = firstComponent(entry.name, &more);
    if (top.empty()) continue;
    tops.insert(top);
    if (keepRoot) {
      const std::string name = landingComponent(entry.name);
      if (!name.empty() && name != "..") names.insert(name);
      continue;
    }
    // Tested before the number of tops, so that a file beside the top directory is named as such
    // and not reported as a second top directory. A bare "top/" entry passes.
    if (!more && entry.type != EntryType::Directory) {
      layout.reason = "'" + entry.name +
                      "' lies at the top of the archive, outside any top directory; unpacking " +
                      "without the top directory would drop it (--keep-root unpacks the archive " +
                      "as it is)";
      return layout;
    }
    if (tops.size() > 1) {
      layout.reason = "the archive has more than one top directory ('" + *tops.begin() + "', '" +
                      *tops.rbegin() + "'); unpacking without the top directory would merge " +
                      "them (--keep-root unpacks the archive as it is)";
      return layout;
    }
    std::string stripped;
    if (!more || !strippedMemberName(entry.name, 1, &stripped)) continue;
    const std::string name = landingComponent(stripped);
    if (!name.empty() && name != "..") names.insert(name);
  }
  layout.accepted = true;
  if (!keepRoot && tops.size() == 1) layout.topDirectory = *tops.begin();
  if (keepRoot && tops.size() == 1 && *tops.begin() != "..") layout.topDirectory = *tops.begin();
  // The set has already sorted the names and removed duplicates.
  layout.topNames.assign(names.begin(), names.end());
  return layout;
}

}  // namespace archive
}  // namespace ombrel
