/*
 * Turns each entry of a tree into one line of text and compares trees by comparing those lines.
 * snapshotOf() walks the tree and has describeEntry() write each line; differences() matches two
 * snapshots by path, and differenceText() joins its findings. The helpers that drop a time or
 * recognize a directory parse the line again, so its wording and field order must change together
 * with them.
 */
#include "tests/common/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ombrel_test {

namespace fs = std::filesystem;

namespace {

std::string describeEntry(const std::string& path, SnapshotDetail detail) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "unreadable";
  const bool everything = detail == SnapshotDetail::EVERYTHING;
  std::ostringstream d;
  d << "mode " << std::oct << st.st_mode << std::dec;
  if (everything) d << " uid " << st.st_uid << " gid " << st.st_gid << " size " << st.st_size;
  if (everything || !S_ISDIR(st.st_mode))
    d << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  if (everything) d << " ino " << st.st_ino << " links " << st.st_nlink;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink() adds no NUL, so its count sets the length; a failed call (-1) gives an empty
    // target.
    d << " -> " << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    d << " rdev " << st.st_rdev;
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    d << " contents " << std::string(std::istreambuf_iterator<char>(in), {});
  }
  return d.str();
}

// The description without its " mtime S.N" part.
std::string withoutTime(std::string d) {
  const size_t at = d.find(" mtime ");
  // The first match is the real field, because file contents and link targets come after it. "
  // size 40 mtime 12.5 ino 9" becomes " size 40 ino 9"; a time at the end of the line is cut to
  // the end.
  if (at != std::string::npos) d.erase(at, d.find(' ', at + 7) - at);
  return d;
}

bool isDirectoryDescription(const std::string& d) {
  return d.compare(0, 7, "mode 40") == 0;  // S_IFDIR in octal
}

}  // namespace

Snapshot snapshotOf(const std::string& root, SnapshotDetail detail) {
  Snapshot snap;
  std::error_code ec;
  if (detail == SnapshotDetail::EVERYTHING) snap["."] = describeEntry(root, detail);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    snap[it->path().lexically_relative(root).string()] = describeEntry(it->path(), detail);
  }
  // A failed step also ends the loop, so the entries gathered until then are still returned.
  if (ec) ADD_FAILURE() << "cannot walk " << root << ": " << ec.message();
  return snap;
}

std::vector<std::string> differences(const Snapshot& before, const Snapshot& after,
                                     const std::string& ignoredPrefix) {
  std::vector<std::string> found;
  auto ignored = [&](const std::string& p) {
    return !ignoredPrefix.empty() &&
           (p == ignoredPrefix || p.compare(0, ignoredPrefix.size() + 1, ignoredPrefix + "/") == 0);
  };
  // The directories above the ignored path change their time when something appears in it.
  auto isAncestor = [&](const std::string& p) {
    // With "a/b/c" ignored, "a/b" is an ancestor because "a/b/" begins that path, while "a/bc" is
    // not. The root's "." begins no relative path and needs its own test.
    return !ignoredPrefix.empty() &&
           (p == "." || ignoredPrefix.compare(0, p.size() + 1, p + "/") == 0);
  };
  for (const auto& entry : after) {
    if (ignored(entry.first)) continue;
    auto old = before.find(entry.first);
    if (old == before.end()) {
      found.push_back("created " + entry.first + " (" + entry.second + ")");
    } else if (old->second != entry.second) {
      // Only the time is forgiven: an ancestor whose mode, owner or link count differs is still
      // reported.
      if (isAncestor(entry.first) && withoutTime(old->second) == withoutTime(entry.second))
        continue;
      found.push_back("changed " + entry.first + " (" + old->second + " => " + entry.second + ")");
    }
  }
  for (const auto& entry : before)
    if (!ignored(entry.first) && after.find(entry.first) == after.end())
      found.push_back("removed " + entry.first);
  return found;
}

std::string differenceText(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const std::string& d : differences(before, after)) text += "  " + d + "\n";
  return text;
}

Snapshot withoutDirectoryTimes(Snapshot snap) {
  for (auto& entry : snap)
    if (isDirectoryDescription(entry.second)) entry.second = withoutTime(entry.second);
  return snap;
}

}  // namespace ombrel_test
