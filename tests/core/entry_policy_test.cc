// The entry policy without a disk: each row gives what lstat and the listing of extended
// attributes would say of one staged entry, and the cause the judgement must give it.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/entry_policy.h"

namespace ombrel_test {
// Unnamed, so that names as plain as ROWS and NONE stay local to this file when it is linked with
// others that use them too.
inline namespace {

using ombrel::archive::EntryType;
using ombrel::archive::Refusal;
using ombrel::archive::RefusalCause;
using ombrel::core::EntryFacts;

// The fields up to aclInherited are the facts handed to the judgement; those from cause on are
// what it must answer. memberType and detail are compared only under the cause noted beside each,
// so Regular and "" in the other rows are mere fillers.
struct PolicyRow {
  const char* name;
  mode_t mode;
  std::vector<std::string> attributes;
  // 0 when the listing worked, otherwise the errno it failed with, which the refusal must hand
  // back.
  int attributesError;
  // Excuses the ACL names alone: UserAttribute sets it and is refused all the same.
  bool aclInherited;
  RefusalCause cause;
  EntryType memberType;  // for SpecialFileOnDisk
  const char* detail;    // for ExtendedAttribute
};

// These lists must stay above ROWS: objects of one file are initialized in the order of their
// definition, and the rows copy the vectors while ROWS is being built.
const std::vector<std::string> NONE;
const std::vector<std::string> LABEL = {"security.selinux"};
// The order counts: AclsWithoutDefault expects the first of the two to be named.
const std::vector<std::string> ACLS = {"system.posix_acl_access", "system.posix_acl_default"};
// The accepted label comes first, so a judgement that stopped at the first name would miss
// user.comment.
const std::vector<std::string> USER = {"security.selinux", "user.comment"};
const std::vector<std::string> CAPABILITY = {"security.capability"};

// Neighbouring rows mark where a rule ends. The set-group-ID bit passes on a directory (03755) but
// not on a file (02755), while set-user-ID is refused on both. A directory of mode 0500 passes and
// one of 0644 does not: the first has its owner's execute bit, the second has none.
const PolicyRow ROWS[] = {
    {"PlainFile", S_IFREG | 0644, NONE, 0, false, RefusalCause::None, EntryType::Regular, ""},
    {"PlainDirectory", S_IFDIR | 0755, NONE, 0, false, RefusalCause::None, EntryType::Regular, ""},
    {"Symlink", S_IFLNK | 0777, NONE, 0, false, RefusalCause::None, EntryType::Regular, ""},
    {"ReadOnlyDirectory", S_IFDIR | 0500, NONE, 0, false, RefusalCause::None, EntryType::Regular,
     ""},
    {"StickyGroupIdDirectory", S_IFDIR | 03755, NONE, 0, false, RefusalCause::None,
     EntryType::Regular, ""},
    {"CharDevice", S_IFCHR | 0644, NONE, 0, false, RefusalCause::SpecialFileOnDisk,
     EntryType::CharDevice, ""},
    {"BlockDevice", S_IFBLK | 0644, NONE, 0, false, RefusalCause::SpecialFileOnDisk,
     EntryType::BlockDevice, ""},
    {"Fifo", S_IFIFO | 0644, NONE, 0, false, RefusalCause::SpecialFileOnDisk, EntryType::Fifo, ""},
    {"Socket", S_IFSOCK | 0755, NONE, 0, false, RefusalCause::SpecialFileOnDisk, EntryType::Socket,
     ""},
    // The type is judged before anything that needed a call.
    {"DeviceWithUnlistedAttributes", S_IFCHR | 0644, NONE, EACCES, false,
     RefusalCause::SpecialFileOnDisk, EntryType::CharDevice, ""},
    {"SetUserIdFile", S_IFREG | 04755, NONE, 0, false, RefusalCause::SetUserIdFile,
     EntryType::Regular, ""},
    {"SetGroupIdFile", S_IFREG | 02755, NONE, 0, false, RefusalCause::SetGroupIdFile,
     EntryType::Regular, ""},
    {"SetUserIdDirectory", S_IFDIR | 04755, NONE, 0, false, RefusalCause::SetUserIdDirectory,
     EntryType::Regular, ""},
    {"WorldWritableFile", S_IFREG | 0666, NONE, 0, false, RefusalCause::WritableByEveryone,
     EntryType::Regular, ""},
    {"WorldWritableDirectory", S_IFDIR | 0777, NONE, 0, false, RefusalCause::WritableByEveryone,
     EntryType::Regular, ""},
    {"DirectoryNotEnterable", S_IFDIR | 0644, NONE, 0, false, RefusalCause::DirectoryNotEnterable,
     EntryType::Regular, ""},
    // A symlink's own mode bits mean nothing.
    {"SymlinkModeIgnored", S_IFLNK | 04777, NONE, 0, false, RefusalCause::None, EntryType::Regular,
     ""},
    // Mode bits are judged before the attributes.
    {"ModeBeforeAttributes", S_IFREG | 04644, USER, 0, false, RefusalCause::SetUserIdFile,
     EntryType::Regular, ""},
    {"AttributesUnlisted", S_IFREG | 0644, NONE, EACCES, false, RefusalCause::EntryUnexaminable,
     EntryType::Regular, ""},
    {"SelinuxLabel", S_IFREG | 0644, LABEL, 0, false, RefusalCause::None, EntryType::Regular, ""},
    {"InheritedAcls", S_IFDIR | 0755, ACLS, 0, true, RefusalCause::None, EntryType::Regular, ""},
    {"AclsWithoutDefault", S_IFREG | 0644, ACLS, 0, false, RefusalCause::ExtendedAttribute,
     EntryType::Regular, "system.posix_acl_access"},
    {"UserAttribute", S_IFREG | 0644, USER, 0, true, RefusalCause::ExtendedAttribute,
     EntryType::Regular, "user.comment"},
    {"Capability", S_IFREG | 0755, CAPABILITY, 0, false, RefusalCause::ExtendedAttribute,
     EntryType::Regular, "security.capability"},
    {"SymlinkAttribute", S_IFLNK | 0777, USER, 0, false, RefusalCause::ExtendedAttribute,
     EntryType::Regular, "user.comment"},
};

class EntryPolicy : public ::testing::TestWithParam<PolicyRow> {};

// Builds the facts from the row in memory, so device nodes and failing listings need neither root
// nor a special file system.
TEST_P(EntryPolicy, GivesTheCause) {
  const PolicyRow& row = GetParam();
  EntryFacts facts;
  facts.path = "top/entry";
  facts.mode = row.mode;
  facts.attributes = row.attributes;
  facts.attributesError = row.attributesError;
  facts.aclInherited = row.aclInherited;
  const Refusal r = ombrel::core::judgeEntryFacts(facts);
  // Compared by name, so that a failing row prints words; the std::string makes it a comparison of
  // text, not of pointers.
  EXPECT_EQ(ombrel::archive::causeName(r.cause),
            std::string(ombrel::archive::causeName(row.cause)));
  // An accepted entry has no refusal to describe, so the remaining fields are left unchecked.
  if (row.cause == RefusalCause::None) return;
  EXPECT_EQ(r.member, "top/entry");
  if (row.cause == RefusalCause::SpecialFileOnDisk) {
    EXPECT_EQ(r.memberType, row.memberType);
  }
  if (row.cause == RefusalCause::ExtendedAttribute) {
    EXPECT_EQ(r.detail, row.detail);
  }
  // AttributesUnlisted gets here: EACCES goes in as attributesError and must come out as the
  // refusal's error.
  if (row.cause == RefusalCause::EntryUnexaminable) {
    EXPECT_EQ(r.error, row.attributesError);
  }
}

// gtest needs these names unique and made of letters, digits and underscores, so a new row must
// keep to that. The Fifo row runs as Rows/EntryPolicy.GivesTheCause/Fifo.
INSTANTIATE_TEST_SUITE_P(Rows, EntryPolicy, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<PolicyRow>& info) {
                           return std::string(info.param.name);
                         });

// The top of the staged tree, named as a directory member, is judged by its mode alone.
TEST(EntryPolicyTop, ModeAlone) {
  EXPECT_EQ(ombrel::core::judgeEntryMode("", S_IFDIR | 0755).cause, RefusalCause::None);
  // 0757 is 0755 plus the write bit for others (0002).
  EXPECT_EQ(ombrel::core::judgeEntryMode("", S_IFDIR | 0757).cause,
            RefusalCause::WritableByEveryone);
  // 0655 is 0755 without the owner's execute bit (0100). Group and others keep theirs, so it is
  // the owner's that decides.
  EXPECT_EQ(ombrel::core::judgeEntryMode("", S_IFDIR | 0655).cause,
            RefusalCause::DirectoryNotEnterable);
}

}  // namespace
}  // namespace ombrel_test
