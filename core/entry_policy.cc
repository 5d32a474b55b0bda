/*
 * Judges one entry from facts already gathered and stops at the first rule it breaks, so a Refusal
 * carries a single cause even when several apply. The file type is looked at first, then the mode
 * bits through judgeEntryMode(), then the attribute names. An entry that passes them all gets a
 * default Refusal, whose cause None means accepted.
 */
#include "core/entry_policy.h"

#include <sys/stat.h>

namespace ombrel {
namespace core {
namespace {

using archive::Refusal;
using archive::RefusalCause;

const char* const SELINUX_LABEL = "security.selinux";
const char* const ACCESS_ACL = "system.posix_acl_access";
const char* const DEFAULT_ACL = "system.posix_acl_default";

Refusal about(RefusalCause cause, const std::string& path) {
  Refusal r;
  r.cause = cause;
  r.member = path;
  return r;
}

}  // namespace

Refusal judgeEntryMode(const std::string& path, mode_t mode) {
  const bool directory = S_ISDIR(mode);
  // Set-group-ID counts against files only: a directory of mode 02755 passes, while a file of mode
  // 06755 is reported for set-user-ID alone.
  if (!directory && (mode & S_ISUID)) return about(RefusalCause::SetUserIdFile, path);
  if (!directory && (mode & S_ISGID)) return about(RefusalCause::SetGroupIdFile, path);
  if (directory && (mode & S_ISUID)) return about(RefusalCause::SetUserIdDirectory, path);
  if (mode & S_IWOTH) return about(RefusalCause::WritableByEveryone, path);
  if (directory && !(mode & S_IXUSR)) return about(RefusalCause::DirectoryNotEnterable, path);
  return Refusal();
}

Refusal judgeEntryFacts(const EntryFacts& facts) {
  Refusal special = about(RefusalCause::SpecialFileOnDisk, facts.path);
  switch (facts.mode & S_IFMT) {
    case S_IFDIR:
    case S_IFREG:
    case S_IFLNK:
      break;
    case S_IFCHR:
      special.memberType = archive::EntryType::CharDevice;
      return special;
    case S_IFBLK:
      special.memberType = archive::EntryType::BlockDevice;
      return special;
    case S_IFIFO:
      special.memberType = archive::EntryType::Fifo;
      return special;
    case S_IFSOCK:
      special.memberType = archive::EntryType::Socket;
      return special;
    default:
      return special;
  }
  // On Linux lstat gives a symlink mode 0777, which the writable-by-everyone rule would refuse.
  if (!S_ISLNK(facts.mode)) {
    Refusal byMode = judgeEntryMode(facts.path, facts.mode);
    if (byMode.cause != RefusalCause::None) return byMode;
  }
  // Must come before the names: a failed listing may leave them empty, and the loop would then
  // accept the entry.
  if (facts.attributesError != 0) {
    Refusal r = about(RefusalCause::EntryUnexaminable, facts.path);
    r.error = facts.attributesError;
    return r;
  }
  for (const std::string& attribute : facts.attributes) {
    if (attribute == SELINUX_LABEL) continue;
    // What a default ACL of DIR gives every new entry, in the staged tree as in DIR.
    if (facts.aclInherited && (attribute == ACCESS_ACL || attribute == DEFAULT_ACL)) continue;
    Refusal r = about(RefusalCause::ExtendedAttribute, facts.path);
    r.detail = attribute;
    return r;
  }
  return Refusal();
}

}  // namespace core
}  // namespace ombrel
