// The words of a refusal, made from its cause alone: the texts users read (the library's what()
// and ombrel-fetch's lines carry them), pinned for a cause of each kind of rule, with the names
// in them shown escaped.
#include "archive/refusal.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using ombrel::archive::EntryType;
using ombrel::archive::LinkWay;
using ombrel::archive::Refusal;
using ombrel::archive::RefusalCause;

struct TextRow {
  const char* name;
  Refusal refusal;
  std::string text;
};

void PrintTo(const TextRow& row, std::ostream* os) { *os << row.name; }

Refusal of(RefusalCause cause, const std::string& member, uint64_t number = 0) {
  Refusal r;
  r.cause = cause;
  r.member = member;
  r.memberNumber = number;
  return r;
}
Refusal with(Refusal r, const std::string& target, const std::string& detail = "") {
  r.target = target;
  r.detail = detail;
  return r;
}
Refusal sized(Refusal r, const std::string& detail, uint64_t count, uint64_t bound) {
  r.detail = detail;
  r.count = count;
  r.bound = bound;
  return r;
}
Refusal typed(Refusal r, EntryType type) {
  r.memberType = type;
  return r;
}
Refusal leading(Refusal r, LinkWay way, const std::string& via = "",
                const std::string& viaTarget = "") {
  r.way = way;
  r.via = via;
  r.viaTarget = viaTarget;
  r.bound = 40;
  return r;
}

const TextRow ROWS[] = {
    {"TheArchiveItself", of(RefusalCause::LoneZeroBlock, ""),
     "the archive is refused: a lone zero block is followed by more data, which tar reads as a "
     "header"},
    {"AMemberByItsPlace", with(of(RefusalCause::ExtendedHeaderTwice, "", 2), "", "GNU long name"),
     "member 2 is refused: it has more than one GNU long name"},
    {"NameTooLong", sized(of(RefusalCause::NameTooLong, "", 1), "pax path", 4097, 4096),
     "member 1 is refused: its pax path is 4097 bytes long, over 4096"},
    {"NewlineInTheName", with(of(RefusalCause::NameHoldsNewline, "top/a\nb", 1), "", "name"),
     "member $'top/a\\nb' is refused: its name holds a newline"},
    {"UnknownType", with(of(RefusalCause::UnknownType, "top/v"), "", "V"),
     "member top/v is refused: its type 'V' is none that plain archives use"},
    {"PaxKeywordShownEscaped", with(of(RefusalCause::PaxSparse, "", 1), "", "GNU.sparse.\x1b[2J"),
     "member 1 is refused: its pax record $'GNU.sparse.\\e[2J' makes it a sparse member"},
    {"NulBeforeDigits", with(of(RefusalCause::NulBeforeDigits, "", 3), "", "size"),
     "member 3 is refused: its size field has a NUL byte before its digits, which GNU tar skips "
     "and other readers do not"},
    {"HardLinkTargetShownEscaped",
     with(of(RefusalCause::HardLinkToDirectoryName, "top/h"), "top/\xc2\x9b/"),
     "member top/h is refused: a hard link to $'top/\\xc2\\x9b/', which names a directory by its "
     "trailing '/' or '.'"},
    {"ATypeOfMember", typed(of(RefusalCause::NameEndsAsDirectory, "top/s/."), EntryType::Symlink),
     "member top/s/. is refused: a symlink whose name ends in '/' or '.', which names a "
     "directory"},
    {"Stripped", sized(of(RefusalCause::AbsoluteOnceStripped, "top//a"), "", 2, 0),
     "member top//a is refused: its name, stripped of its first 2 components, is an absolute "
     "path"},
    {"SymlinkOutWithItsTarget",
     leading(with(of(RefusalCause::SymlinkOut, "top/l"), "../../\x1b]0;x\x07"), LinkWay::Out),
     "member top/l is refused: a symlink to $'../../\\e]0;x\\x07' leads out of the directory"},
    {"ThroughALinkThereToNothing",
     [] {
       Refusal r = leading(of(RefusalCause::PathThroughDiskSymlink, "top/gone/x"), LinkWay::Missing,
                           "nothing");
       r.other = "gone";
       return r;
     }(),
     "member top/gone/x is refused: its path passes through gone, a symlink already in the "
     "directory that leads to nothing, which does not exist"},
    {"AFifoOnDisk", typed(of(RefusalCause::SpecialFileOnDisk, "top/f"), EntryType::Fifo),
     "'top/f' is a FIFO"},
    {"AnEntryOnDiskShownEscaped", of(RefusalCause::WritableByEveryone, "top/\rx"),
     "$'top/\\rx' is writable by everyone"},
    {"UnexaminableWithItsError",
     [] {
       Refusal r = of(RefusalCause::EntryUnexaminable, "top/x");
       r.error = EACCES;
       return r;
     }(),
     "'top/x' cannot be examined: Permission denied"},
    {"AnAttribute", with(of(RefusalCause::ExtendedAttribute, "top/a"), "", "user.\x01"),
     "'top/a' has the extended attribute $'user.\\x01'"},
    {"TwoEntriesAtOnePlace",
     [] {
       Refusal r = with(of(RefusalCause::SharesPlace, "b"), "a");
       r.other = "d/x";
       return r;
     }(),
     "'a' and 'b' would both be 'd/x' in the directory"},
    {"FollowingALinkOutThroughAnother",
     [] {
       Refusal r =
           leading(of(RefusalCause::FollowsDirectorySymlink, "top"), LinkWay::Out, "hop", "../..");
       r.other = "top";
       r.otherTarget = "hop/x";
       return r;
     }(),
     "'top' would follow the directory's symlink 'top' to 'hop/x', which leads out of the "
     "directory through 'hop', a symlink to '../..'"},
    {"LinkIntoAReservedName",
     [] {
       Refusal r =
           leading(with(of(RefusalCause::SymlinkOutOnDisk, "l"), "yaml.tar.gz.ombrel-fetch"),
                   LinkWay::Reserved, "yaml.tar.gz.ombrel-fetch");
       r.detail = "ombrel-fetch's own files";
       return r;
     }(),
     "'l' is a symlink to 'yaml.tar.gz.ombrel-fetch', which leads into "
     "'yaml.tar.gz.ombrel-fetch', a name kept for ombrel-fetch's own files"},
    {"TooManyLinksOnDisk",
     leading(with(of(RefusalCause::SymlinkOutOnDisk, "l"), "l2"), LinkWay::TooMany),
     "'l' is a symlink to 'l2', which passes more than 40 links"},
};

class RefusalText : public ::testing::TestWithParam<TextRow> {};

TEST_P(RefusalText, IsMadeFromTheCause) {
  EXPECT_EQ(ombrel::archive::describeRefusal(GetParam().refusal), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusalText, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<TextRow>& info) {
                           return info.param.name;
                         });

TEST(RefusalText, EveryCauseHasANameAndWords) {
  for (int c = static_cast<int>(RefusalCause::LoneZeroBlock);
       c <= static_cast<int>(RefusalCause::SymlinkOutOnDisk); ++c) {
    const RefusalCause cause = static_cast<RefusalCause>(c);
    Refusal r = of(cause, "top/x", 1);
    EXPECT_STRNE(ombrel::archive::causeName(cause), "?") << c;
    const std::string text = ombrel::archive::describeRefusal(r);
    EXPECT_EQ(text.find("breaks a rule"), std::string::npos) << ombrel::archive::causeName(cause);
    if (cause == RefusalCause::TreeUnexaminable) continue;  // the tree as a whole
    EXPECT_NE(text.find(ombrel::archive::foundOnDisk(cause) ? "'top/x'" : "member top/x"),
              std::string::npos)
        << text;
  }
}

}  // namespace
