/*
 * Formats and reads the record of the names a fetch placed at the top of DIR, and picks those that
 * a later fetch removes. Because the names lead to removals, reading is strict: a file that fails
 * a check of its type, owner, mode, size or format yields no names and a reason in distrusted,
 * while an absent file yields neither. namesToRemove then compares each recorded device and inode
 * with what DIR holds now.
 */
#include "tools/ombrel-fetch/placed_names.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/descriptor.h"

namespace ombrel_fetch {
namespace {

const char HEADER[] = "ombrel-fetch placed names 1\n";
// More than any DIR holds at its top; a larger file is no record of the tool's.
const size_t MAX_RECORD_BYTES = 16u << 20;

// Refuses what would lead out of the top of DIR or name DIR itself, since a recorded name is later
// looked up relative to DIR.
bool isTopName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The decimal number at the start of `text` up to a space; false when there is none.
bool takeNumber(std::string& text, unsigned long long* value) {
  const size_t space = text.find(' ');
  // The first non-digit must be the space itself, so signs and leading blanks fail. Twenty digits
  // are as many as the largest 64-bit number has.
  if (space == 0 || space == std::string::npos || text.find_first_not_of("0123456789") != space ||
      space > 20)
    return false;
  *value = std::strtoull(text.substr(0, space).c_str(), nullptr, 10);
  // From "2049 77 a b" this leaves "77 a b"; a second call leaves "a b", so a name may itself hold
  // spaces.
  text.erase(0, space + 1);
  return true;
}

}  // namespace

std::string formatPlacedNames(const std::vector<PlacedName>& names) {
  std::string bytes = HEADER;
  for (const PlacedName& placed : names) {
    bytes += std::to_string(static_cast<unsigned long long>(placed.device)) + " " +
             std::to_string(static_cast<unsigned long long>(placed.inode)) + " " + placed.name;
    bytes.push_back('\0');
  }
  return bytes;
}

bool parsePlacedNames(const std::string& bytes, std::vector<PlacedName>* names) {
  names->clear();
  // sizeof counts the literal's closing NUL, which is not in the file.
  const size_t header = sizeof HEADER - 1;
  if (bytes.compare(0, header, HEADER) != 0) return false;
  for (size_t at = header; at < bytes.size();) {
    const size_t end = bytes.find('\0', at);
    // A last record without its NUL is a truncated file. Names parsed before a failure stay in
    // `names`, so the caller must discard them.
    if (end == std::string::npos) return false;
    std::string record = bytes.substr(at, end - at);
    unsigned long long device = 0, inode = 0;
    if (!takeNumber(record, &device) || !takeNumber(record, &inode) || !isTopName(record))
      return false;
    PlacedName placed;
    placed.name = record;
    placed.device = static_cast<dev_t>(device);
    placed.inode = static_cast<ino_t>(inode);
    names->push_back(placed);
    at = end + 1;
  }
  return true;
}

PlacedRecord readPlacedRecord(int dirFd, const std::string& fileName) {
  PlacedRecord record;
  ombrel::core::Descriptor file(
      ::openat(dirFd, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return record;
    if (errno == ELOOP) {
      record.distrusted = "it is a symlink";
      return record;
    }
    throw std::system_error(errno, std::generic_category());
  }
  struct stat st;
  // Checks the open descriptor rather than the name, so the file judged is the one read.
  if (::fstat(file.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(st.st_mode)) {
    record.distrusted = "it is no regular file";
    return record;
  }
  if (st.st_uid != ::geteuid()) {
    record.distrusted = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return record;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    record.distrusted = "others may write it";
    return record;
  }
  if (static_cast<uint64_t>(st.st_size) > MAX_RECORD_BYTES) {
    record.distrusted = "it is larger than any record of the tool's";
    return record;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // The file may grow after fstat; this bounds the memory used.
    if (bytes.size() > MAX_RECORD_BYTES) break;
  }
  if (!parsePlacedNames(bytes, &record.names)) {
    record.names.clear();
    record.distrusted = "it is not in the format of the tool's records";
  }
  return record;
}

std::vector<std::string> namesToRemove(const PlacedRecord& record,
                                       const std::vector<std::string>& newNames, int dirFd) {
  std::vector<std::string> names;
  for (const PlacedName& placed : record.names) {
    if (std::find(newNames.begin(), newNames.end(), placed.name) != newNames.end()) continue;
    if (std::find(names.begin(), names.end(), placed.name) != names.end()) continue;
    struct stat st;
    // Does not follow a symlink, so a placed link is compared by its own inode. A name that cannot
    // be examined is left alone.
    if (::fstatat(dirFd, placed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev == placed.device && st.st_ino == placed.inode) names.push_back(placed.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ombrel_fetch
