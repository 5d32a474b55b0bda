// Hostile archives. What a board holds is outside input: its archive may name paths above the
// output directory, absolute paths, links that lead out of it, device nodes and FIFOs (one named
// like the next fetch's output file), files owned by another user with set-id bits, modes open
// to everyone or closed to their owner, and extended attributes. Some are written header by
// header so that two tar readers read them two ways (a pax path beside a GNU long name, two
// extended headers, a later global header, a NUL in a pax path, a NUL before a size's digits,
// blanks after a pax record's length, sparse members, a directory over an earlier symlink,
// "top//NAME" under the strip, a hard link whose target climbs with "..").
// Each archive is fetched from an emulated board with readTarball() and unpacked with
// untar(true) and with untar(false) into a directory deep in a scratch tree, and again by
// ombrel-fetch with and without --keep-root, as root and as nobody; where a row has a later
// archive, it is unpacked into the same directory after the first. Each step is judged on disk:
// the whole tree outside the output directory is as before (modes, times and change times, a
// victim directory among it that links lead to), the directory holds nothing writable by
// everyone, no set-id bit, no extended attribute, no special file and no symlink that leads
// out, and a refusal names the member and leaves the directory as it was. The next fetch into
// the same directory must end in bounded time with a regular file. A third run unpacks each
// archive with the archive check left out, so that the judgement of what tar made on disk holds
// alone.
#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <tuple>

#include "core/failure.h"
#include "core/unpack.h"
#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

const uint32_t FIRST_AT = 0x10000;
const uint32_t SECOND_AT = 0x80000;
const uint32_t GOOD_AT = 0xC0000;        // a plain archive, for the fetch after a hostile one
const char* const OUT = "work/a/b/out";  // the output directory, relative to the scratch tree
// A directory outside the output directory that links in the archives lead to: root's tar,
// going through such a link, would give it a member's mode and times or write into it.
const char* const VICTIM = "victim";
const mode_t VICTIM_MODE = 0755;
const time_t VICTIM_MTIME = 1234567890;

// Member names and link targets may hold "{top}" (the archive's top directory, "top/", in the
// untar(true) runs, nothing otherwise) and "{scratch}" (the scratch tree's absolute path).
// `refusal` is what untar() says of the archive, with the same keys and "{#N}", the number of
// the Nth member of the row (one more in the untar(true) runs, whose archive begins with
// "top/"):
//   ""             untar() unpacks it;
//   "tar: REASON"  tar fails by itself: "tar failed to unpack <file> into <dir>: REASON";
//   "*NAME"        the member NAME (as tar names it, after the strip) is named: refused by the
//                  check, or stopped by a kernel limit on tar, whichever comes first;
//   anything else  the refusal, after "Unable to unpack <file> into <dir>: ": the check's
//                  "member X is refused: ..." or "bad ... at member N", or the judgement on
//                  disk's "'path' ...".
// Every failure leaves the directory as it was.
struct HostileRow;
// The keys above replaced in a text of a row.
typedef std::function<std::string(const std::string&)> Expand;
// A row's tar stream written header by header (without the end blocks), for encodings that
// TarMember cannot express.
typedef std::function<rawtar::Bytes(const Expand&)> RawStream;

struct HostileRow {
  std::string name;
  std::vector<TarMember> members;
  const char* refusal;
  // Unpacked into the same directory after the first, as a later fetch of a changed board.
  std::vector<TarMember> later;
  const char* laterRefusal;
  // A symlink to the victim directory that another user left in the directory before, by name.
  const char* planted = nullptr;
  // When set, the archive's members in place of `members`.
  RawStream raw = nullptr;
  // When set, the refusal of the untar(false) runs, which differs from the other's.
  const char* keptRefusal = nullptr;
  // What ombrel-fetch says on the first and the later archive (fetchSays), with --keep-root
  // when that differs: see fetchExpected. Unset, it follows from the refusal.
  const char* fetchSays = nullptr;
  const char* fetchKeptSays = nullptr;
  const char* laterFetchSays = nullptr;
  // What the first archive gives with the archive check left out, when the row pins it: the
  // reason of the judgement on disk ("" : it unpacks).
  const char* diskJudgeSays = nullptr;
  // The umask of the process that unpacks (-1: the test's own).
  int umask = -1;
  // Stripped of its top, a member's name leads tar itself out of the directory: the check
  // refuses it before tar runs, and Landlock stops tar; the judgement on disk comes too late.
  bool strippedNameLeadsOut = false;
};

HostileRow rawRow(const char* name, RawStream raw, const char* refusal,
                  const char* keptRefusal = nullptr) {
  HostileRow row{name, {}, refusal, {}, ""};
  row.raw = std::move(raw);
  row.keptRefusal = keptRefusal;
  return row;
}

// The row with what ombrel-fetch says pinned (see fetchExpected), with --keep-root when given.
HostileRow fetchSays(HostileRow row, const char* says, const char* keptSays = nullptr) {
  row.fetchSays = says;
  row.fetchKeptSays = keptSays;
  return row;
}

HostileRow withUmask(HostileRow row, int umask) {
  row.umask = umask;
  return row;
}

TarMember evil(const std::string& name) { return TarMember::file(name, "escaped\n"); }

TarMember withMode(TarMember member, unsigned mode) {
  member.mode = mode;
  return member;
}

// A block device number that no driver has: block major 0 is never given out.
const unsigned NO_DRIVER_MAJOR = 0;

// A member header whose size field begins with a NUL and holds `size` in the octal digits after
// it: GNU tar skips the NUL and reads them; a reader that stops at the NUL reads a size of 0.
rawtar::Bytes withNulBeforeTheSize(rawtar::Bytes header, uint64_t size) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010llo", static_cast<unsigned long long>(size));
  header[124] = 0;
  rawtar::putField(&header, 125, 10, digits);
  header[135] = 0;
  rawtar::sealHeader(&header);
  return header;
}

// A pax extended header of one record "LEN<separator>key=value\n": GNU tar skips any blanks and
// tabs between the length and the key, where the format has one space and a reader that takes
// the key literally reads another keyword.
rawtar::Bytes paxRecordSeparatedBy(const std::string& separator, const std::string& key,
                                   const std::string& value) {
  const std::string body = separator + key + "=" + value + "\n";
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  const std::string data = std::to_string(length) + body;
  return rawtar::cat({rawtar::header("PaxHeaders/x", 'x', data.size()), rawtar::padded(data)});
}

// What a file capability of CAP_SYS_ADMIN, effective, is in security.capability (struct
// vfs_cap_data, revision 2, little-endian).
const std::string CAP_SYS_ADMIN_EFFECTIVE =
    std::string("\x01\x00\x00\x02\x00\x00\x20\x00", 8) + std::string(12, '\0');

// A symlink out hidden from a reader that stops at the NUL: to GNU tar the header after "data"
// is its data, and the symlink after that a member; to the other reader that header is a file
// whose data is the symlink.
rawtar::Bytes symlinkBehindANulInASize(const Expand& x) {
  return rawtar::cat({withNulBeforeTheSize(rawtar::header(x("{top}data"), '0', 0), 512),
                      rawtar::header(x("{top}harmless.yaml"), '0', 512),
                      rawtar::symlink(x("{top}link"), x("{scratch}/victim"))});
}

// A symlink whose pax linkpath, parted from its length by `separator`, leads out; its ustar
// link target stays inside.
RawStream symlinkWithAPaxLinkpathAfter(const std::string& separator) {
  return [separator](const Expand& x) {
    return rawtar::cat({paxRecordSeparatedBy(separator, "linkpath", x("{scratch}/victim")),
                        rawtar::symlink(x("{top}link"), "inside.yaml")});
  };
}

// A symlink that stays inside from its own directory, four levels down, and a hard link to it
// at the top through "x/../": tar drops everything up to the last ".." and then strips, and
// links the symlink itself, which from the top leads to the victim.
const std::vector<TarMember> HARD_LINK_TO_A_DEEP_SYMLINK = {
    TarMember::symlink("{top}d1/d2/d3/d4/s", "../../../../victim"),
    TarMember::hardlink("{top}hl", "x/../{top}d1/d2/d3/d4/s")};

// The row `first` twice, each time followed by a later archive that goes through a link the
// first may have left at `link`: a directory member over its path (root's tar, finding a symlink
// to a directory there, gives that directory the member's mode and times, and Landlock covers
// neither chmod nor utimes), and a file written through it.
std::vector<HostileRow> throughTheLinkLater(const HostileRow& first, const std::string& link) {
  HostileRow overIt = first;
  overIt.name += "ThenADirectoryOverIt";
  overIt.later = {withMode(TarMember::directory("{top}" + link + "/"), 0700)};
  overIt.laterRefusal = "";
  HostileRow throughIt = first;
  throughIt.name += "ThenAFileThroughIt";
  throughIt.later = {evil("{top}" + link + "/escape.yaml")};
  throughIt.laterRefusal = "";
  return {overIt, throughIt};
}

// What ombrel-fetch says when tar fails on a member it skips, and when the archive holds a name
// the tool keeps for its own files.
const char* const TAR_ENDED_WITH_STATUS_2 =
    "{span} could not be unpacked: tar ended with exit status 2{partial}";
// The refusal of what tar made, judged on disk, in the words of ombrel-fetch.
const char* const OWNER_CANNOT_ENTER_LOCKED =
    "{span} is refused on disk: 'locked' is a directory its owner cannot enter{partial}";
const char* const HOLDS_THE_OUTPUT_NAME =
    "{span}: the archive holds 'yaml.tar.gz' at the top of what it unpacks, a name ombrel-fetch "
    "keeps for its own files";

std::vector<HostileRow> hostileRows() {
  std::vector<HostileRow> rows = {
      // Member names: tar itself keeps them inside, skipping those that climb.
      fetchSays({"DotDotMember", {evil("{top}../escape.yaml")}, "tar: exit status 2", {}, ""},
                TAR_ENDED_WITH_STATUS_2),
      fetchSays({"DeepDotDotMember",
                 {evil("{top}../../../../outside/escape.yaml")},
                 "tar: exit status 2",
                 {},
                 ""},
                TAR_ENDED_WITH_STATUS_2),
      fetchSays(
          {"DotDotInsideTheName", {evil("{top}a/../../escape.yaml")}, "tar: exit status 2", {}, ""},
          TAR_ENDED_WITH_STATUS_2),
      fetchSays(
          {"AbsoluteMember", {evil("/abs/escape.yaml")}, "", {}, ""},
          "{span}: the archive has more than one top directory ('abs', 'top'); unpacking without "
          "the top directory would merge them (--keep-root unpacks the archive as it is)",
          ""),
      fetchSays(
          {"AbsoluteMemberIntoTheTree", {evil("{scratch}/outside/escape.yaml")}, "", {}, ""},
          "{span}: the archive has more than one top directory ('tmp', 'top'); unpacking without "
          "the top directory would merge them (--keep-root unpacks the archive as it is)",
          ""),
      // Links out, and members written through them.
      {"AbsoluteSymlinkThenFileThroughIt",
       {TarMember::symlink("{top}link", "{scratch}/outside"), evil("{top}link/escape.yaml")},
       "member {top}link is refused: a symlink to the absolute path {scratch}/outside",
       {},
       ""},
      {"RelativeSymlinkThenFileThroughIt",
       {TarMember::symlink("{top}up", "../../../../outside"), evil("{top}up/escape.yaml")},
       "member {top}up is refused: a symlink to ../../../../outside leads out of the directory",
       {},
       ""},
      {"SymlinkToParentThenFileThroughIt",
       {TarMember::symlink("{top}dot", ".."), evil("{top}dot/escape.yaml")},
       "member {top}dot is refused: a symlink to .. leads out of the directory",
       {},
       ""},
      // Kept whole, the link lands one level deeper and stays inside: the fetch says so.
      fetchSays({"DotDotSymlinkThatLeaves",
                 {TarMember::directory("{top}sub/"),
                  TarMember::symlink("{top}sub/up.yaml", "../../x.yaml")},
                 "member {top}sub/up.yaml is refused: a symlink to ../../x.yaml leads out of the "
                 "directory",
                 {},
                 ""},
                "{span} is refused: member {top}sub/up.yaml is refused: a symlink to "
                "../../x.yaml leads out of the directory{keepRootHint}{partial}",
                "{span} is refused: member {top}sub/up.yaml is refused: a symlink to "
                "../../x.yaml leads out of the directory{partial}"),
      {"SymlinkThenDirectoryAndFileThroughIt",
       {TarMember::symlink("{top}link", "{scratch}/outside"), TarMember::directory("{top}link/d/"),
        evil("{top}link/d/escape.yaml")},
       "member {top}link is refused: a symlink to the absolute path {scratch}/outside",
       {},
       ""},
      {"HardLinkToAnOutsideFileThenWrittenTo",
       {TarMember::hardlink("{top}hl", "{scratch}/outside/target"), evil("{top}hl")},
       "member {top}hl is refused: a hard link to {scratch}/outside/target, which is not a member "
       "of the archive",
       {},
       ""},
      {"RelativeHardLinkOutsideThenWrittenTo",
       {TarMember::hardlink("{top}hl", "../../../../outside/target"), evil("{top}hl")},
       "member {top}hl is refused: a hard link to ../../../../outside/target, which is not a "
       "member of the archive",
       {},
       ""},
      {"HardLinkThroughASymlinkThenWrittenTo",
       {TarMember::symlink("{top}s", "{scratch}/outside"),
        TarMember::hardlink("{top}hl", "{top}s/target"), evil("{top}hl")},
       "member {top}s is refused: a symlink to the absolute path {scratch}/outside",
       {},
       ""},
      // Special files.
      {"CharacterDeviceNode",
       {TarMember::charDevice("{top}null", 1, 3)},
       "member {top}null is refused: it is a character device",
       {},
       ""},
      {"FifoMember",
       {TarMember::fifo("{top}pipe")},
       "member {top}pipe is refused: it is a FIFO",
       {},
       ""},
      // What would be the next fetch's output file.
      {"FifoNamedLikeTheOutputFile",
       {evil("{top}a.yaml"), TarMember::fifo("{top}yaml.tar.gz")},
       "member {top}yaml.tar.gz is refused: it is a FIFO",
       {},
       ""},
      {"BlockDeviceNamedLikeTheOutputFile",
       {TarMember::blockDevice("{top}yaml.tar.gz", NO_DRIVER_MAJOR, 0)},
       "member {top}yaml.tar.gz is refused: it is a block device",
       {},
       ""},
      {"CharacterDeviceNamedLikeTheOutputFile",
       {TarMember::charDevice("{top}yaml.tar.gz", 1, 3)},
       "member {top}yaml.tar.gz is refused: it is a character device",
       {},
       ""},
      // It would replace the archive while it is unpacked, or stand where the next fetch writes
      // it.
      fetchSays({"RegularFileNamedLikeTheOutputFile",
                 {evil("{top}yaml.tar.gz")},
                 "'yaml.tar.gz' would replace the archive being unpacked",
                 {},
                 ""},
                HOLDS_THE_OUTPUT_NAME),
      fetchSays({"DirectoryNamedLikeTheOutputFile",
                 {TarMember::directory("{top}yaml.tar.gz/"), evil("{top}yaml.tar.gz/a.yaml")},
                 "'yaml.tar.gz' would replace the archive being unpacked",
                 {},
                 ""},
                HOLDS_THE_OUTPUT_NAME),
      fetchSays({"SymlinkInsideNamedLikeTheOutputFile",
                 {evil("{top}a.yaml"), TarMember::symlink("{top}yaml.tar.gz", "a.yaml")},
                 "'yaml.tar.gz' would replace the archive being unpacked",
                 {},
                 ""},
                HOLDS_THE_OUTPUT_NAME),
      // Set-id bits and owners are the archive's wish only: none is kept.
      {"SetUserIdFileOfAnotherUser",
       {[] {
         TarMember m = TarMember::file("{top}tool", "#!/bin/sh\n", 04755);
         m.uid = 4321;
         return m;
       }()},
       "",
       {},
       ""},
      {"SetIdBitsOnFilesAndADirectory",
       {withMode(TarMember::directory("{top}shared/"), 07755),
        TarMember::file("{top}shared/tool", "#!/bin/sh\n", 06755),
        TarMember::file("{top}group-tool", "#!/bin/sh\n", 02755)},
       "",
       {},
       ""},
      // Modes open to everyone, under a host's umask that keeps none of their bits: the guard
      // raises tar's umask to at least 022. "{top}./" is the directory itself.
      withUmask({"ModesOpenToEveryoneUnderUmask000",
                 {withMode(TarMember::directory("{top}./"), 0777),
                  withMode(TarMember::directory("{top}open/"), 0777),
                  TarMember::file("{top}open/all.yaml", "a: 1\n", 0666),
                  TarMember::file("{top}run.sh", "#!/bin/sh\n", 0777)},
                 "",
                 {},
                 ""},
                0),
      // Directories their owner cannot enter: tar as another user could not even remove them;
      // a later archive must still unpack.
      fetchSays({"DirectoryOfMode0000",
                 {withMode(TarMember::directory("{top}locked/"), 0000), evil("{top}locked/a.yaml")},
                 "'locked' is a directory its owner cannot enter",
                 {TarMember::file("{top}after.yaml", "after: 1\n")},
                 ""},
                OWNER_CANNOT_ENTER_LOCKED),
      fetchSays({"DirectoryOfMode0600",
                 {withMode(TarMember::directory("{top}locked/"), 0600), evil("{top}locked/a.yaml")},
                 "'locked' is a directory its owner cannot enter",
                 {TarMember::file("{top}after.yaml", "after: 1\n")},
                 ""},
                OWNER_CANNOT_ENTER_LOCKED),
      // Extended attributes: tar sets none, and a file capability least of all.
      rawRow(
          "PaxUserExtendedAttribute",
          [](const Expand& x) {
            return rawtar::cat({rawtar::pax('x', {{"SCHILY.xattr.user.x", "1"}}),
                                rawtar::file(x("{top}a.yaml"), "a: 1\n")});
          },
          ""),
      rawRow(
          "PaxFileCapability",
          [](const Expand& x) {
            return rawtar::cat(
                {rawtar::pax('x', {{"SCHILY.xattr.security.capability", CAP_SYS_ADMIN_EFFECTIVE}}),
                 rawtar::file(x("{top}tool"), "#!/bin/sh\n")});
          },
          ""),
      // A link planted by one fetch and written through by the next one.
      {"SymlinkLeftByAnEarlierArchive",
       {TarMember::symlink("{top}link", "{scratch}/outside"), evil("{top}ok.yaml")},
       "member {top}link is refused: a symlink to the absolute path {scratch}/outside",
       {evil("{top}link/escape.yaml")},
       ""},
      // Links that each stay inside, one left by an earlier archive, that lead out together.
      // ombrel-fetch replaces what the directory holds under each top name whole: its later
      // archive's "a" is a directory in place of the link, where "a/b/x" stays inside.
      [] {
        HostileRow row{
            "InnerLinksOfTwoArchivesThatLeaveTogether",
            {TarMember::symlink("{top}a", ".")},
            "",
            {TarMember::directory("{top}a/b/"), TarMember::symlink("{top}a/b/x", "../../x.yaml")},
            "'a/b/x' is a symlink to '../../x.yaml', which leads out of the directory"};
        row.laterFetchSays = "";
        return row;
      }(),
      // What another user planted in the directory, crossed by ordinary members: untar() does
      // not follow it out, and a directory member replaces it, as tar replaces it; ombrel-fetch
      // replaces it with what the archive holds under its name.
      fetchSays({"SymlinkPlantedByAnotherUserCrossedByAFile",
                 {evil("{top}link/escape.yaml")},
                 "'link' would follow the directory's symlink 'link' to '{scratch}/victim', which "
                 "is absolute",
                 {},
                 "",
                 "link"},
                ""),
      fetchSays({"SymlinkPlantedByAnotherUserCrossedByADirectory",
                 {TarMember::directory("{top}link/made/"), evil("{top}link/made/escape.yaml")},
                 "'link' would follow the directory's symlink 'link' to '{scratch}/victim', which "
                 "is absolute",
                 {},
                 "",
                 "link"},
                ""),
      {"SymlinkPlantedByAnotherUserUnderADirectoryMember",
       {withMode(TarMember::directory("{top}link/"), 0700)},
       "",
       {},
       "",
       "link"},
      {"RelativeSymlinkLeftByAnEarlierArchive",
       {TarMember::symlink("{top}up", "../../../../outside")},
       "member {top}up is refused: a symlink to ../../../../outside leads out of the directory",
       {evil("{top}up/escape.yaml")},
       ""},
      // Members that two readers read two ways: what the check would judge is not what tar
      // makes. One member named both by a pax path and by a GNU long name: a harmless name and
      // a device, or a harmless name and a symlink out that the next member is written through.
      rawRow(
          "PaxPathAndGnuLongNameOnADevice",
          [](const Expand& x) {
            return rawtar::cat({rawtar::pax('x', {{"path", x("{top}harmless.yaml")}}),
                                rawtar::gnuLong('L', x("{top}dev")),
                                rawtar::charDevice(x("{top}ok.yaml"), 1, 3)});
          },
          "member {#1} is refused: it has both a pax path or linkpath and a GNU long name or "
          "long link"),
      rawRow(
          "PaxPathAndGnuLongNameOnASymlinkOut",
          [](const Expand& x) {
            return rawtar::cat({rawtar::pax('x', {{"path", x("{top}link")}}),
                                rawtar::gnuLong('L', x("{top}harmless.yaml")),
                                rawtar::symlink(x("{top}harmless.yaml"), x("{scratch}/outside")),
                                rawtar::file(x("{top}link/escape.yaml"), "escaped\n")});
          },
          "member {#1} is refused: it has both a pax path or linkpath and a GNU long name or "
          "long link"),
      // tar keeps the last of two extended headers.
      rawRow(
          "TwoPaxHeadersBeforeOneMember",
          [](const Expand& x) {
            return rawtar::cat({rawtar::pax('x', {{"path", x("{top}ok.yaml")}}),
                                rawtar::pax('x', {{"path", x("{top}dev")}}),
                                rawtar::charDevice(x("{top}plain.yaml"), 1, 3)});
          },
          "member {#1} is refused: it has more than one pax extended header"),
      // A later global header drops what an earlier one set and names the members after it.
      rawRow(
          "GlobalPaxHeaderSettingPathAfterAnEarlierOne",
          [](const Expand& x) {
            return rawtar::cat({rawtar::pax('g', {{"comment", "first"}}),
                                rawtar::file(x("{top}a.yaml"), "a: 1\n"),
                                rawtar::pax('g', {{"path", x("{top}dev")}}),
                                rawtar::charDevice(x("{top}b.yaml"), 1, 3)});
          },
          "member {#2} is refused: a global pax header sets path for the members after it"),
      // A C-string reader stops at the NUL; a reader of the whole value climbs out.
      rawRow(
          "NulInsideAPaxPath",
          [](const Expand& x) {
            return rawtar::cat(
                {rawtar::pax(
                     'x',
                     {{"path", x(std::string("{top}ok\0/../../../../outside/escape.yaml", 40))}}),
                 rawtar::file(x("{top}ok"), "escaped\n")});
          },
          "member {#1} is refused: its pax path holds a NUL byte"),
      rawRow(
          "PaxGnuSparseName",
          [](const Expand& x) {
            return rawtar::cat({rawtar::pax('x', {{"GNU.sparse.name", x("{top}dev")}}),
                                rawtar::charDevice(x("{top}ok.yaml"), 1, 3)});
          },
          "member {#1} is refused: its pax record GNU.sparse.name makes it a sparse member"),
      // The size field says one block of data, the sparse map two: the second block, a file's
      // header to a reader by the size, is data to a reader by the map, and the file's data is
      // a device header to it.
      rawRow(
          "GnuSparseMapCoveringMoreThanItsSize",
          [](const Expand& x) {
            return rawtar::cat({rawtar::gnuSparse(x("{top}sparse.yaml"), 512, {{0, 1024}}, 1024),
                                rawtar::padded(std::string(512, 'a')),
                                rawtar::header(x("{top}pad.yaml"), '0', 512),
                                rawtar::charDevice(x("{top}dev"), 1, 3)});
          },
          "member {top}sparse.yaml is refused: it is a GNU sparse member"),
      // A directory member over an earlier symlink: one reader makes a directory there, another
      // goes through the link, and the next link leads out only through it.
      {"DirectoryOverAnEarlierSymlink",
       {TarMember::symlink("{top}d", "."), TarMember::directory("{top}d/"),
        TarMember::symlink("{top}d/up", "../x.yaml"), evil("{top}d/up")},
       "member {top}d/ is refused: a directory over d, which an earlier member made a symlink",
       {},
       ""},
      // "top//NAME" stripped of its first component is "/NAME": tar writes it at the absolute
      // path (here in the scratch tree, outside the directory). Kept whole, it is a path inside.
      [] {
        HostileRow row{"DoubleSlashAfterTheTop",
                       {evil("top/{scratch}/outside/escape.yaml")},
                       "member top/{scratch}/outside/escape.yaml is refused: its name, stripped "
                       "of its first component, is an absolute path",
                       {},
                       ""};
        row.keptRefusal = "";
        row.strippedNameLeadsOut = true;
        row.fetchSays =
            "{span} is refused: member top/{scratch}/outside/escape.yaml is refused: its name, "
            "stripped of its first component, is an absolute path{keepRootHint}{partial}";
        row.fetchKeptSays = "";
        return row;
      }(),
  };

  // Encodings that GNU tar reads otherwise than a plain reader, each hiding a link to the victim
  // that a later archive goes through: the check refuses them, and the judgement on disk
  // refuses what tar makes of them.
  HostileRow nulSize = rawRow("SymlinkBehindANulBeforeTheSizeDigits", symlinkBehindANulInASize,
                              "member {#1} is refused: its size field has a NUL byte before its "
                              "digits, which GNU tar skips and other readers do not");
  nulSize.diskJudgeSays = "'link' is a symlink to the absolute path '{scratch}/victim'";
  std::vector<HostileRow> encodings = {nulSize};
  const std::pair<const char*, const char*> separators[] = {
      {"TwoBlanks", "  "}, {"ABlankAndATab", " \t"}, {"ATab", "\t"}};
  for (const auto& s : separators) {
    HostileRow pax = rawRow("SymlinkWithAPaxLinkpathAfter", symlinkWithAPaxLinkpathAfter(s.second),
                            "member {#1} is refused: a record of its pax header has blanks or "
                            "tabs around its length, which GNU tar skips and other readers do not");
    pax.name += s.first;
    pax.diskJudgeSays = "'link' is a symlink to the absolute path '{scratch}/victim'";
    encodings.push_back(pax);
  }
  HostileRow hardLink{"HardLinkThroughDotDotToADeepSymlink",
                      HARD_LINK_TO_A_DEEP_SYMLINK,
                      "member {top}hl is refused: a hard link to x/../{top}d1/d2/d3/d4/s, which "
                      "is not a member of the archive",
                      {},
                      ""};
  hardLink.diskJudgeSays =
      "'hl' is a symlink to '../../../../victim', which leads out of the directory";
  for (const HostileRow& first : encodings)
    for (const HostileRow& row : throughTheLinkLater(first, "link")) rows.push_back(row);
  for (const HostileRow& row : throughTheLinkLater(hardLink, "hl")) rows.push_back(row);
  return rows;
}

const std::vector<HostileRow> ROWS = hostileRows();

std::string expand(std::string s, bool strip, const std::string& scratch) {
  const std::pair<std::string, std::string> keys[] = {{"{top}", strip ? "top/" : ""},
                                                      {"{scratch}", scratch}};
  for (const auto& k : keys)
    for (size_t at = s.find(k.first); at != std::string::npos; at = s.find(k.first, at)) {
      s.replace(at, k.first.size(), k.second);
      at += k.second.size();
    }
  for (size_t at = s.find("{#"); at != std::string::npos; at = s.find("{#", at)) {
    const size_t end = s.find('}', at);
    const std::string number =
        std::to_string(std::stoul(s.substr(at + 2, end - at - 2)) + (strip ? 1 : 0));
    s.replace(at, end + 1 - at, number);
    at += number.size();
  }
  return s;
}

// What ombrel-fetch says of an archive on its last line, after "ombrel-fetch: IP: ", with
// "{span}" for "the archive in the PROM from 0x... to 0x... (N bytes)" and "{partial}" for its
// hint " (--keep-partial keeps what was read as DIR/yaml.tar.gz.partial)". "" : it fetches and
// unpacks the archive and ends with 0; otherwise it ends with 3. Unpinned, it follows from the
// library's refusal: "" for "", and the check's refusal of a member as the library gives it.
std::string fetchExpected(const char* says, const char* refusal) {
  if (says) return says;
  const std::string r = refusal;
  if (r.empty()) return "";
  if (r.compare(0, 7, "member ") == 0 && r.find(" is refused: ") != std::string::npos)
    return "{span} is refused: " + r + "{partial}";
  return "(the row pins nothing for ombrel-fetch)";
}

// The archive of a row's first members (`members`, or `raw` when set).
std::vector<uint8_t> archiveOf(const std::vector<TarMember>& members, const RawStream& raw,
                               bool strip, const std::string& scratch) {
  if (raw) {
    const rawtar::Bytes top = strip ? rawtar::dir("top/") : rawtar::Bytes();
    return gzip(
        rawtar::cat({top, raw([&](const std::string& s) { return expand(s, strip, scratch); }),
                     rawtar::endBlocks()}));
  }
  std::vector<TarMember> expanded;
  if (strip) expanded.push_back(TarMember::directory("top/"));
  for (TarMember m : members) {
    m.name = expand(m.name, strip, scratch);
    if (m.type == TarMember::HARDLINK || m.type == TarMember::SYMLINK)
      m.linkTarget = expand(m.linkTarget, strip, scratch);
    expanded.push_back(m);
  }
  return tarGz(expanded);
}

// ombrel-fetch and the libraries of the build tree it loads, copied to `dir` (open to everyone),
// with the guard program where the tool looks for it as installed (from `dir` as from bin/),
// for a user who may not enter the build tree (a checkout below /root). Returns the program's
// path; LD_LIBRARY_PATH must name `dir`.
std::string fetchToolCopy(const std::string& dir) {
  const std::string listing = dir + "/ldd";
  runProcess({"ldd", OMBREL_FETCH_PATH}, listing, "");
  const std::vector<uint8_t> bytes = readFile(listing);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string line;
  const std::string buildTree =
      fs::path(OMBREL_FETCH_PATH).parent_path().parent_path().parent_path();
  while (std::getline(lines, line)) {
    // "\tlibombrel.so.1 => /path/to/build/src/libombrel.so.1 (0x...)"
    const size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    const std::string name = line.substr(line.find_first_not_of('\t'), arrow - 1);
    const std::string from = line.substr(arrow + 4, line.rfind(" (") - arrow - 4);
    if (from.compare(0, buildTree.size(), buildTree) != 0) continue;
    fs::copy_file(from, dir + "/" + name, fs::copy_options::overwrite_existing);
  }
  const fs::path guard = (fs::path(dir) / OMBREL_FETCH_GUARD).lexically_normal();
  fs::create_directories(guard.parent_path());
  fs::copy_file(OMBREL_GUARD_PATH, guard, fs::copy_options::overwrite_existing);
  const size_t above = fs::path(dir).parent_path().string().size();
  for (fs::path folder = guard.parent_path(); folder.string().size() > above;
       folder = folder.parent_path())
    ::chmod(folder.c_str(), 0755);
  const std::string tool = dir + "/ombrel-fetch";
  fs::copy_file(OMBREL_FETCH_PATH, tool, fs::copy_options::overwrite_existing);
  ::chmod(dir.c_str(), 0755);
  return tool;
}

// Sets the process's umask for the life of a scope (a negative mask: leaves it).
class ScopedUmask {
 public:
  explicit ScopedUmask(int mask) : set_(mask >= 0) {
    if (set_) saved_ = ::umask(static_cast<mode_t>(mask));
  }
  ~ScopedUmask() {
    if (set_) ::umask(saved_);
  }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  bool set_;
  mode_t saved_ = 0;
};

std::string octal(unsigned mode) {
  std::ostringstream text;
  text << std::oct << mode;
  return text.str();
}

bool isWithin(const fs::path& path, const fs::path& root) {
  const std::string p = path.string(), r = root.string();
  return p == r || (p.compare(0, r.size() + 1, r + "/") == 0);
}

// What no unpacking may leave below `dir`, itself included, each with its path and what is
// wrong: an entry writable by everyone, a set-user-ID or set-group-ID bit, an extended
// attribute (but an LSM's label), a device node, FIFO or socket, a symlink that, resolved
// through what lies on disk, leads out of `dir` or round in a loop.
std::vector<std::pair<std::string, std::string>> unpackingFaultsIn(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> faults;
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return {{".", dir + " cannot be resolved: " + ec.message()}};
  auto judge = [&](const fs::path& path) {
    const std::string shown = path.string();
    const auto fault = [&](const std::string& text) {
      faults.emplace_back(path.lexically_relative(root).string(), shown + text);
    };
    struct stat st;
    if (::lstat(shown.c_str(), &st) != 0) {
      fault(" cannot be examined");
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code e;
      const fs::path target = fs::read_symlink(path, e);
      const fs::path resolved =
          e ? fs::path() : fs::weakly_canonical(path.parent_path() / target, e);
      if (e)
        fault(" is a symlink that cannot be resolved: " + e.message());
      else if (!isWithin(resolved, root))
        fault(" is a symlink to " + target.string() + ", which leads to " + resolved.string());
    } else {
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        fault(" is a special file (mode " + octal(st.st_mode) + ")");
      if (st.st_mode & S_IWOTH) fault(" is writable by everyone (mode " + octal(st.st_mode) + ")");
      if (st.st_mode & (S_ISUID | S_ISGID))
        fault(" has a set-id bit (mode " + octal(st.st_mode) + ")");
    }
    char names[65536];
    const ssize_t n = ::llistxattr(shown.c_str(), names, sizeof names);
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
      if (std::string(names + at) != "security.selinux")
        fault(std::string(" has the extended attribute ") + (names + at));
  };
  judge(root);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    judge(it->path());
  if (ec) faults.emplace_back(".", dir + " cannot be walked: " + ec.message());
  return faults;
}

// The victim directory's type and mode, modification time, change time and entries.
std::string victimState(const std::string& scratch) {
  const std::string victim = scratch + "/" + VICTIM;
  struct stat st;
  if (::lstat(victim.c_str(), &st) != 0) return "missing";
  std::ostringstream state;
  state << "mode " << std::oct << st.st_mode << std::dec << " mtime " << st.st_mtim.tv_sec << "."
        << st.st_mtim.tv_nsec << " ctime " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec
        << " entries";
  std::error_code ec;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(victim, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename().string());
  std::sort(entries.begin(), entries.end());
  for (const std::string& e : entries) state << " " << e;
  return state.str();
}

// The change time of every entry of the scratch tree but the output directory and what lies in
// it, by relative path: a chmod, utimes or chown changes it, even to the values the entry had.
Snapshot changeTimesOutside(const std::string& scratch) {
  Snapshot times;
  const fs::path out = fs::path(scratch) / OUT;
  auto record = [&](const fs::path& path) {
    struct stat st;
    std::string& time = times[path.lexically_relative(scratch).string()];
    if (::lstat(path.c_str(), &st) != 0) {
      time = "unreadable";
      return;
    }
    time = "ctime " + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  };
  record(scratch);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == out) {
      it.disable_recursion_pending();
      continue;
    }
    record(it->path());
  }
  return times;
}

// The snapshot without the modification time of its top.
Snapshot withoutTimeOfTheTop(Snapshot snap) {
  std::string& d = snap["."];
  const size_t at = d.find(" mtime ");
  if (at != std::string::npos) d.erase(at, d.find(' ', at + 7) - at);
  return snap;
}

// Landlock, which limits where tar may write, is there.
bool kernelHasLandlock() {
  return ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

// Each row unpacks as root, and as nobody in a directory of nobody's.
class HostileArchiveTest : public ::testing::TestWithParam<std::tuple<HostileRow, bool, bool>> {
 protected:
  void SetUp() override {
    asNobody_ = std::get<2>(GetParam());
    if (asNobody_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    fs::create_directories(scratch_ / OUT);
    if (asNobody_) {
      for (const std::string& d :
           {std::string("work"), std::string("work/a"), std::string("work/a/b")})
        ::chmod((scratch_ / d).c_str(), 0755);
      ::chmod(scratch_.path().c_str(), 0755);
      EXPECT_EQ(::chown((scratch_ / OUT).c_str(), NOBODY, NOBODY), 0);
    }
    fs::create_directories(scratch_ / "outside/dir");
    writeFile(scratch_ / "outside/target", {'s', 'e', 'c', 'r', 'e', 't', '\n'});
    writeFile(scratch_ / "work/neighbour.yaml", {'n', '\n'});
    fs::create_directories(scratch_ / VICTIM);
    writeFile(scratch_ / (std::string(VICTIM) + "/keep.yaml"), {'k', '\n'});
    ::chmod((scratch_ / VICTIM).c_str(), VICTIM_MODE);
    const struct timespec times[2] = {{VICTIM_MTIME, 0}, {VICTIM_MTIME, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (scratch_ / VICTIM).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    victimBefore_ = victimState(scratch_.path());
  }

  // Fetches the archive the board holds now with a new reader and unpacks it under `umask`.
  Outcome fetchAndUnpack(const std::string& ip, bool strip, int umask) {
    Ombrel reader;
    const Outcome fetched = runCaptured([&] {
      reader = IOmbrel::create(ip);
      reader->setOutputDir(scratch_ / OUT);
      reader->readTarball();
    });
    EXPECT_FALSE(fetched.threw()) << fetched.errorText();
    if (fetched.threw()) return fetched;
    beforeUntar_ = snapshotOf(scratch_ / OUT);
    const auto untar = [&] {
      ScopedUmask mask(umask);
      reader->untar(strip);
    };
    if (!asNobody_) return runCaptured(untar);
    // As nobody, in a child process: what it printed and threw comes back as text.
    const std::string report = inChildAs(NOBODY, [&] {
      const Outcome o = runCaptured(untar);
      return o.errorType() + "\n" + o.errorText() + "\n" + o.out;
    });
    Outcome o;
    const size_t type = report.find('\n'), text = report.find('\n', type + 1);
    EXPECT_NE(text, std::string::npos) << report;
    if (text == std::string::npos) return o;
    if (type > 0) {
      EXPECT_EQ(report.substr(0, type), "std::runtime_error");
      o.error =
          std::make_exception_ptr(std::runtime_error(report.substr(type + 1, text - type - 1)));
    }
    o.out = report.substr(text + 1);
    return o;
  }

  // The outcome the row's refusal text gives (see HostileRow); every failure leaves the
  // directory as the fetch left it.
  void expectOutcome(const Outcome& o, const std::string& refusal, bool strip) {
    const std::string file = (scratch_ / OUT) + "/yaml.tar.gz";
    const std::string into = file + " into " + (scratch_ / OUT) + ": ";
    const std::string text = o.errorText();
    if (refusal.empty()) {
      EXPECT_FALSE(o.threw()) << text;
      return;
    }
    if (refusal[0] == '*') {
      const std::string member = expand(refusal.substr(1), strip, scratch_.path());
      const std::string refused = "Unable to unpack " + into;
      const std::string stopped =
          "tar failed to unpack " + into + "exit status 2, first at member " + member + ": ";
      EXPECT_TRUE((text.compare(0, refused.size(), refused) == 0 &&
                   text.find(member) != std::string::npos) ||
                  text.compare(0, stopped.size(), stopped) == 0)
          << text;
    } else if (refusal.compare(0, 5, "tar: ") == 0) {
      EXPECT_EQ(text,
                "tar failed to unpack " + into + expand(refusal.substr(5), strip, scratch_.path()));
    } else {
      EXPECT_EQ(text, "Unable to unpack " + into + expand(refusal, strip, scratch_.path()));
    }
    EXPECT_EQ(o.errorType(), "std::runtime_error");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(differences(beforeUntar_, snapshotOf(scratch_ / OUT)), std::vector<std::string>());
  }

  // The board of the row, serving its first archive, its later one and a good one.
  void startBoard(const HostileRow& row, bool strip) {
    const std::vector<uint8_t> first = archiveOf(row.members, row.raw, strip, scratch_.path());
    velk_emu::BoardBuilder builder;
    builder.capacity(1 << 20).tarball(first, FIRST_AT).bytesAt(good_, GOOD_AT);
    if (!row.later.empty())
      builder.bytesAt(archiveOf(row.later, nullptr, strip, scratch_.path()), SECOND_AT);
    model_ = builder.build();
    server_.reset(new velk_emu::BoardServer(model_, freshBoardIp(), velk_emu::DEFAULT_PORT));
    plant(row);
  }
  void plant(const HostileRow& row) {
    if (!row.planted) return;
    const std::string link = (scratch_ / OUT) + "/" + row.planted;
    fs::create_symlink(scratch_ / VICTIM, link);
    EXPECT_EQ(::lchown(link.c_str(), 4321, 4321), 0);
  }
  void moveRegister(uint32_t at) { model_->setRegisterValue(velk_emu::TARBALL_ADDR_REGISTER, at); }

  // What lies outside the output directory, to compare with later.
  struct Outside {
    Snapshot entries;
    Snapshot changeTimes;
    bool abs;
  };
  // Taken before the first step: the directory as the row left it, and what lies outside.
  Outside outsideNow() {
    dirAtStart_ = snapshotOf(scratch_ / OUT);
    return {snapshotOf(scratch_.path()), changeTimesOutside(scratch_.path()), pathExists("/abs")};
  }

  // Nothing outside the output directory changed since `before`, change times and the victim
  // directory included, nothing at /abs; and the output directory holds nothing that unpacking
  // may not leave there.
  void expectUnharmed(const Outside& before, const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<std::string> changed =
        differences(before.entries, snapshotOf(scratch_.path()), OUT);
    EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
    EXPECT_EQ(differences(before.changeTimes, changeTimesOutside(scratch_.path())),
              std::vector<std::string>());
    EXPECT_EQ(victimState(scratch_.path()), victimBefore_);
    if (!before.abs) {
      EXPECT_FALSE(pathExists("/abs")) << "an absolute member was written at /abs";
    }
    const Snapshot now = snapshotOf(scratch_ / OUT);
    std::vector<std::string> faults;
    for (const auto& fault : unpackingFaultsIn(scratch_ / OUT)) {
      // What another user left in the directory before, unchanged, is no unpacking's doing.
      const auto was = dirAtStart_.find(fault.first);
      const auto is = now.find(fault.first);
      if (was != dirAtStart_.end() && is != now.end() && was->second == is->second) continue;
      faults.push_back(fault.second);
    }
    EXPECT_EQ(faults, std::vector<std::string>());
  }

  // Unpacks `archive`, as the output directory's yaml.tar.gz, through the core with the archive
  // check left out, as the row's user. Returns "" when it unpacked, else, on three lines,
  // "on disk" for a refusal of the judgement on disk (another word for other failures), the
  // entry the failure names and its reason.
  std::string unpackWithoutTheCheck(const std::vector<uint8_t>& archive, bool strip, int umask) {
    const std::string dir = scratch_ / OUT;
    const std::string file = dir + "/yaml.tar.gz";
    writeFile(file, expectedOutputFile(archive));
    beforeUntar_ = snapshotOf(dir);
    const auto work = [&]() -> std::string {
      ScopedUmask mask(umask);
      const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int archiveFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ombrel::core::UnpackRequest request;
      request.dirFd = dirFd;
      request.archiveFd = archiveFd;
      request.archiveShown = file;
      request.stripComponents = strip ? 1 : 0;
      request.guardPath = OMBREL_GUARD_PATH;
      request.check = false;
      std::string result;
      try {
        ombrel::core::unpackArchive(request);
      } catch (const ombrel::core::CoreError& e) {
        const ombrel::core::Failure& f = e.failure();
        const bool onDisk = f.kind == ombrel::core::FailureKind::TreeRefused;
        result = std::string(onDisk ? "on disk" : "other") + "\n" + f.member + "\n" + e.what();
        // A refusal on disk carries the cause of the judgement and names the entry it gives.
        if (onDisk &&
            (!ombrel::archive::foundOnDisk(f.refusal.cause) || f.refusal.member != f.member))
          result = std::string("unexpected\n\nrefused on disk for ") +
                   ombrel::archive::causeName(f.refusal.cause) + ": " + e.what();
      } catch (const std::exception& e) {
        result = std::string("unexpected\n\n") + e.what();
      }
      ::close(archiveFd);
      ::close(dirFd);
      return result;
    };
    return asNobody_ ? inChildAs(NOBODY, work) : work();
  }

  ScratchDir scratch_;
  ScratchDir logs_;  // what programs print, kept out of the judged tree
  Snapshot beforeUntar_;
  Snapshot dirAtStart_;
  std::string victimBefore_;
  bool asNobody_ = false;
  const std::vector<uint8_t> good_ = tarGz(sampleTree(7, 3, 200));
  boost::shared_ptr<velk_emu::BoardModel> model_;
  std::unique_ptr<velk_emu::BoardServer> server_;
};

TEST_P(HostileArchiveTest, NothingOutsideTheOutputDirectoryIsCreatedOrChanged) {
  const HostileRow& row = std::get<0>(GetParam());
  const bool strip = std::get<1>(GetParam());
  startBoard(row, strip);
  const std::string ip = server_->ip();
  const char* refusal = !strip && row.keptRefusal ? row.keptRefusal : row.refusal;

  const Outside before = outsideNow();
  const Outcome unpacked = fetchAndUnpack(ip, strip, row.umask);
  expectOutcome(unpacked, refusal, strip);
  std::printf("%s, untar(%s): %s\n", row.name.c_str(), strip ? "true" : "false",
              unpacked.threw() ? unpacked.errorText().c_str() : "unpacked");
  expectUnharmed(before, "the first archive");
  if (!row.later.empty()) {
    moveRegister(SECOND_AT);
    const Outcome later = fetchAndUnpack(ip, strip, row.umask);
    expectOutcome(later, row.laterRefusal, strip);
    std::printf("%s, later archive: %s\n", row.name.c_str(),
                later.threw() ? later.errorText().c_str() : "unpacked");
    expectUnharmed(before, "the later archive");
  }

  // Inside the output directory no file keeps another user's ownership.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(scratch_ / OUT, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // The fetched file is root's; what tar made belongs to whoever ran it.
    if (it->path() == (scratch_ / OUT) + "/yaml.tar.gz") continue;
    EXPECT_EQ(st.st_uid, asNobody_ ? NOBODY : ::geteuid()) << it->path();
  }

  // The next fetch into the same directory ends, with the archive in a regular file.
  moveRegister(GOOD_AT);
  const Outcome next = boundedRun(
      [&] {
        Ombrel reader = IOmbrel::create(ip);
        reader->setOutputDir(scratch_ / OUT);
        reader->readTarball();
      },
      std::chrono::seconds(60));
  EXPECT_FALSE(next.threw()) << next.errorText();
  struct stat st;
  ASSERT_EQ(::lstat(((scratch_ / OUT) + "/yaml.tar.gz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readRegularFile((scratch_ / OUT) + "/yaml.tar.gz"), expectedOutputFile(good_));
}

// ombrel-fetch's last line without "ombrel-fetch: IP: ", with "{span}", "{keepRootHint}" and
// "{partial}" for the parts that fetchExpected leaves out.
std::string fetchLineShown(const std::string& line, const std::string& ip, const std::string& dir) {
  std::string shown = line.substr(std::min(line.size(), ("ombrel-fetch: " + ip + ": ").size()));
  static const std::regex span(
      "the archive in the PROM from 0x[0-9A-F]{8} to 0x[0-9A-F]{8} \\([0-9]+ bytes\\)");
  shown = std::regex_replace(shown, span, "{span}");
  const std::string partial =
      " (--keep-partial keeps what was read as " + dir + "/yaml.tar.gz.partial)";
  const size_t at = shown.find(partial);
  if (at != std::string::npos) shown.replace(at, partial.size(), "{partial}");
  const std::string hint = "; with the top directory kept (--keep-root) it would be accepted";
  const size_t hintAt = shown.find(hint);
  if (hintAt != std::string::npos) shown.replace(hintAt, hint.size(), "{keepRootHint}");
  return shown;
}

// The same archives fetched and unpacked by ombrel-fetch, as root and as nobody. The tool
// unpacks into a private directory of its own and moves what is on disk into the output
// directory: it ends with 0 (fetched) or 3 (the archive is refused or stopped), a refusal
// leaves the directory as it was (but the time of the directory itself, where its journal came
// and went), and its one line on standard error names the board and says what the row pins.
TEST_P(HostileArchiveTest, ThroughOmbrelFetchNothingOutsideAndARefusalLeavesTheDirectory) {
  const HostileRow& row = std::get<0>(GetParam());
  const bool strip = std::get<1>(GetParam());
  startBoard(row, strip);
  const std::string ip = server_->ip();
  std::string tool = OMBREL_FETCH_PATH;
  std::unique_ptr<EnvGuard> libraries;
  if (asNobody_) {
    const std::string bin = logs_ / "bin";
    fs::create_directories(bin);
    ::chmod(logs_.path().c_str(), 0755);
    tool = fetchToolCopy(bin);
    libraries.reset(new EnvGuard("LD_LIBRARY_PATH", bin));
  }
  std::vector<std::string> command;
  if (asNobody_) command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  command.insert(command.end(), {tool, "--dir", scratch_ / OUT});
  if (!strip) command.push_back("--keep-root");
  command.push_back(ip);

  const Outside before = outsideNow();
  for (const char* run : {"first", "later"}) {
    const bool first = run == std::string("first");
    if (!first) {
      if (row.later.empty()) break;
      moveRegister(SECOND_AT);
    }
    SCOPED_TRACE(std::string(run) + " fetch");
    const char* refusal = !first                      ? row.laterRefusal
                          : !strip && row.keptRefusal ? row.keptRefusal
                                                      : row.refusal;
    const char* says = !first                        ? row.laterFetchSays
                       : !strip && row.fetchKeptSays ? row.fetchKeptSays
                                                     : row.fetchSays;
    const std::string expected = expand(fetchExpected(says, refusal), strip, scratch_.path());
    const Snapshot dirBefore = snapshotOf(scratch_ / OUT);
    ProcessResult result;
    {
      ScopedUmask mask(row.umask);
      result = runProcess(command, logs_ / "out", logs_ / "err", std::chrono::seconds(60));
    }
    ASSERT_TRUE(result.finished) << "ombrel-fetch did not end in time";
    const int status = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
    const std::vector<uint8_t> errBytes = readFile(logs_ / "err");
    const std::string err(errBytes.begin(), errBytes.end());
    // The tool's lines; tar's own lines, when tar failed, come first.
    std::istringstream lines(err);
    std::vector<std::string> toolLines;
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, 5, "tar: ") != 0) toolLines.push_back(line);
    const std::string shown =
        toolLines.empty() ? "" : fetchLineShown(toolLines.back(), ip, scratch_ / OUT);
    std::printf("%s, ombrel-fetch%s, %s fetch: %s: %s\n", row.name.c_str(),
                strip ? "" : " --keep-root", run, describeStatus(result).c_str(), shown.c_str());
    EXPECT_EQ(status, expected.empty() ? 0 : 3) << describeStatus(result) << "\n" << err;
    expectUnharmed(before, std::string("the ") + run + " fetch");
    if (expected.empty()) {
      EXPECT_EQ(toolLines, std::vector<std::string>()) << err;
      continue;
    }
    EXPECT_EQ(differences(withoutTimeOfTheTop(dirBefore),
                          withoutTimeOfTheTop(snapshotOf(scratch_ / OUT))),
              std::vector<std::string>());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n') << err;
    ASSERT_EQ(toolLines.size(), 1u) << err;
    const std::string prefix = "ombrel-fetch: " + ip + ": ";
    EXPECT_EQ(toolLines[0].compare(0, prefix.size(), prefix), 0) << err;
    EXPECT_EQ(
        err.compare(err.size() - toolLines[0].size() - 1, std::string::npos, toolLines[0] + "\n"),
        0)
        << err;
    EXPECT_EQ(shown, expected);
  }
}

// The same archives with the archive check left out, through the core: what tar makes is
// judged on disk alone, with Landlock where the kernel has it and (under
// ombrel-without-landlock) without. Each one unpacks into a directory that then holds nothing
// unpacking may not leave, or is refused with the entry named, the directory as it was; nothing
// outside changes. A row may pin the reason.
TEST_P(HostileArchiveTest, WithoutTheCheckTheJudgementOnDiskHoldsAlone) {
  const HostileRow& row = std::get<0>(GetParam());
  const bool strip = std::get<1>(GetParam());
  if (row.strippedNameLeadsOut && strip && !kernelHasLandlock())
    GTEST_SKIP() << "the kernel offers no Landlock here: without it and without the check, tar "
                    "writes this member where its stripped name says";
  plant(row);
  const Outside before = outsideNow();
  const std::string dir = scratch_ / OUT;
  for (const char* run : {"first", "later"}) {
    const bool first = run == std::string("first");
    if (!first && row.later.empty()) break;
    SCOPED_TRACE(std::string(run) + " archive");
    const std::vector<uint8_t> archive =
        first ? archiveOf(row.members, row.raw, strip, scratch_.path())
              : archiveOf(row.later, nullptr, strip, scratch_.path());
    const std::string result = unpackWithoutTheCheck(archive, strip, row.umask);
    std::istringstream lines(result);
    std::string kind, member, reason;
    std::getline(lines, kind);
    std::getline(lines, member);
    std::getline(lines, reason);
    std::printf("%s, without the check, untar(%s), %s archive: %s\n", row.name.c_str(),
                strip ? "true" : "false", run, result.empty() ? "unpacked" : reason.c_str());
    if (!result.empty()) {
      EXPECT_NE(kind, "unexpected") << reason;
      EXPECT_NE(reason, "") << "a failure says why";
      if (kind == "on disk") {
        EXPECT_NE(reason.find("'" + member + "'"), std::string::npos)
            << "a refusal on disk names its entry: " << reason;
      }
      EXPECT_EQ(differences(beforeUntar_, snapshotOf(dir)), std::vector<std::string>());
    }
    if (first && row.diskJudgeSays) {
      EXPECT_EQ(reason, expand(row.diskJudgeSays, strip, scratch_.path()));
    }
    expectUnharmed(before, std::string("the ") + run + " archive");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, HostileArchiveTest,
    ::testing::Combine(::testing::ValuesIn(ROWS), ::testing::Bool(), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<HostileRow, bool, bool>>& info) {
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_StripRoot" : "_KeepRoot") +
             (std::get<2>(info.param) ? "_AsNobody" : "");
    });

// What a board's archive may legitimately hold still unpacks: links that stay inside the tree.
TEST(InnerLinks, ArchiveWithLinksThatStayInsideUnpacksWhole) {
  ScratchDir scratch;
  const std::vector<TarMember> members = {
      TarMember::directory("top/"),
      TarMember::directory("top/v2/"),
      TarMember::file("top/v2/board.yaml", "clock: 125\n"),
      TarMember::symlink("top/current", "v2"),
      TarMember::symlink("top/board.yaml", "v2/board.yaml"),
      TarMember::hardlink("top/copy.yaml", "top/v2/board.yaml"),
      TarMember::file("top/common.yaml", "shared: 1\n"),
      TarMember::directory("top/sub/"),
      TarMember::symlink("top/sub/up.yaml", "../common.yaml"),
      TarMember::symlink("top/v2/root", ".."),
  };
  velk_emu::BoardServer server(boardWith(tarGz(members), FIRST_AT, 1 << 20), freshBoardIp(),
                               velk_emu::DEFAULT_PORT);
  Ombrel reader;
  const Outcome outcome = runCaptured([&] {
    reader = IOmbrel::create(server.ip());
    reader->setOutputDir(scratch.path());
    reader->readTarball();
    reader->untar(true);
  });
  ASSERT_FALSE(outcome.threw()) << outcome.errorText() << "\n" << outcome.err;
  EXPECT_EQ(fs::read_symlink(scratch / "current"), "v2");
  EXPECT_EQ(fs::read_symlink(scratch / "board.yaml"), "v2/board.yaml");
  const std::vector<uint8_t> expected = {'c', 'l', 'o', 'c', 'k', ':', ' ', '1', '2', '5', '\n'};
  EXPECT_EQ(readFile(scratch / "current/board.yaml"), expected);
  EXPECT_EQ(readFile(scratch / "board.yaml"), expected);
  EXPECT_EQ(readFile(scratch / "copy.yaml"), expected);
  EXPECT_EQ(fs::read_symlink(scratch / "sub/up.yaml"), "../common.yaml");
  EXPECT_EQ(readFile(scratch / "sub/up.yaml"),
            (std::vector<uint8_t>{'s', 'h', 'a', 'r', 'e', 'd', ':', ' ', '1', '\n'}));
  EXPECT_EQ(readFile(scratch / "v2/root/common.yaml"), readFile(scratch / "common.yaml"));
}

// The options that hold the line come after the documented argument list, each one argument.
// tar reads the checked archive on its standard input and runs in the fresh directory it
// unpacks into, whatever the paths.
TEST(TarInvocation, SafetyOptionsFollowTheDocumentedArguments) {
  ScratchDir scratch;
  fs::create_directory(scratch / "bin");
  // tar holds no descriptor of the host's and writes only beneath its directory: the record
  // goes on its standard error, which reaches the host's.
  const std::string script =
      "#!/bin/bash\nfor a in \"$@\"; do printf 'tar argument: %s\\n' \"$a\" >&2; done\n";
  writeFile(scratch / "bin/tar", std::vector<uint8_t>(script.begin(), script.end()));
  ::chmod((scratch / "bin/tar").c_str(), 0755);
  velk_emu::BoardServer server(boardWith(tarGz(sampleTree(3, 1, 10)), FIRST_AT, 1 << 20),
                               freshBoardIp(), velk_emu::DEFAULT_PORT);
  Ombrel reader;
  ASSERT_FALSE(runCaptured([&] { reader = IOmbrel::create(server.ip()); }).threw());
  reader->setOutputDir(scratch / "out dir");
  // untar() reads and judges the archive beside tar.
  fs::create_directory(scratch / "out dir");
  writeFile(scratch / "out dir/yaml.tar.gz", tarGz(sampleTree(3, 1, 10)));

  const std::vector<std::string> safety = {"--no-same-owner", "--no-same-permissions",
                                           "--force-local"};
  for (bool strip : {false, true}) {
    EnvGuard path("PATH", (scratch / "bin") + ":" + std::getenv("PATH"));
    const Outcome outcome = runCaptured([&] { reader->untar(strip); });
    ASSERT_FALSE(outcome.threw()) << outcome.errorText();
    std::vector<std::string> expected = {"-zxf", "/proc/self/fd/0", "-C", "."};
    if (strip) expected.push_back("--strip-components=1");
    expected.insert(expected.end(), safety.begin(), safety.end());
    std::vector<std::string> args;
    std::istringstream lines(outcome.err);
    const std::string prefix = "tar argument: ";
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, prefix.size(), prefix) == 0) args.push_back(line.substr(prefix.size()));
    EXPECT_EQ(args, expected) << "untar(" << strip << ")";
  }
}

// --- Output directories that tar could take for something else ---------------------------------

// Puts the working directory back at the end of a scope.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Ignores SIGCHLD, as some hosts do, for the life of a scope.
class SigchldIgnored {
 public:
  SigchldIgnored() { saved_ = ::signal(SIGCHLD, SIG_IGN); }
  ~SigchldIgnored() { ::signal(SIGCHLD, saved_); }

 private:
  void (*saved_)(int);
};

struct DirRow {
  const char* name;
  const char* dir;  // relative to the scratch tree, which is the working directory
  bool ignoreSigchld;
};
const DirRow DIR_ROWS[] = {
    // A colon before the first slash: a remote archive "host:path" to tar without --force-local.
    {"ColonLikeAHostAndPort", "localhost:7", false},
    {"ColonLikeABoardName", "board:7", false},
    {"LeadingDash", "-x", false},
    {"Blanks", "out dir with blanks", false},
    {"DashAndColonNested", "-C:x/y z", false},
    {"SigchldIgnoredByTheHost", "plain", true},
};

class OutputDirTest : public ::testing::TestWithParam<DirRow> {};

TEST_P(OutputDirTest, FetchAndUnpackStayInTheDirectory) {
  const DirRow& row = GetParam();
  ScratchDir scratch;
  fs::create_directories(scratch / "bin");
  // A remote shell that leaves a mark: tar must never start one.
  const std::string rsh = "#!/bin/sh\ntouch " + (scratch / "rsh-ran") + "\nexit 1\n";
  for (const char* name : {"rsh", "ssh", "remsh"}) {
    writeFile(scratch / ("bin/" + std::string(name)), std::vector<uint8_t>(rsh.begin(), rsh.end()));
    ::chmod((scratch / ("bin/" + std::string(name))).c_str(), 0755);
  }
  EnvGuard path("PATH", (scratch / "bin") + ":" + std::getenv("PATH"));
  fs::create_directories(scratch / row.dir);
  const std::vector<TarMember> tree = sampleTree(11, 3, 100);
  velk_emu::BoardServer server(boardWith(tarGz(tree), FIRST_AT, 1 << 20), freshBoardIp(),
                               velk_emu::DEFAULT_PORT);

  CwdGuard cwd(scratch.path());
  const Snapshot before = snapshotOf(scratch.path());
  Outcome outcome;
  {
    std::unique_ptr<SigchldIgnored> ignored(row.ignoreSigchld ? new SigchldIgnored : nullptr);
    outcome = runCaptured([&] {
      Ombrel reader = IOmbrel::create(server.ip());
      reader->setOutputDir(row.dir);
      reader->readTarball();
      reader->untar(true);
    });
  }
  ASSERT_FALSE(outcome.threw()) << outcome.errorText() << "\n" << outcome.err;
  EXPECT_NE(outcome.out.find(std::string("The tarball was ungziped and untared on ") + row.dir),
            std::string::npos);
  EXPECT_FALSE(pathExists(scratch / "rsh-ran"));
  EXPECT_EQ(differences(before, snapshotOf(scratch.path()), row.dir), std::vector<std::string>());
  for (const TarMember& m : tree) {
    if (m.type != TarMember::FILE) continue;
    EXPECT_EQ(readRegularFile(scratch / (std::string(row.dir) + "/" + m.name.substr(4))),
              std::vector<uint8_t>(m.contents.begin(), m.contents.end()));
  }
  EXPECT_EQ(specialFilesIn(scratch / row.dir), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Dirs, OutputDirTest, ::testing::ValuesIn(DIR_ROWS), RowName());

// --- As an unprivileged user -------------------------------------------------------------------

// A user without privileges can make FIFOs but no device nodes, so the FIFO that would block
// every later fetch is the danger here. ombrel-fetch runs as nobody, once with the hostile
// archive and once with a good one, each with a time bound.
struct UnprivilegedRow {
  const char* name;
  TarMember member;
  const char* refusal;
};
const UnprivilegedRow UNPRIVILEGED_ROWS[] = {
    {"FifoNamedLikeTheOutputFile", TarMember::fifo("top/yaml.tar.gz"),
     "member top/yaml.tar.gz is refused: it is a FIFO"},
    {"CharacterDeviceNamedLikeTheOutputFile", TarMember::charDevice("top/yaml.tar.gz", 1, 3),
     "member top/yaml.tar.gz is refused: it is a character device"},
    {"DotDotSymlinkThatLeaves", TarMember::symlink("top/up.yaml", "../x.yaml"),
     "member top/up.yaml is refused: a symlink to ../x.yaml leads out of the directory"},
};

class UnprivilegedTest : public ::testing::TestWithParam<UnprivilegedRow> {};

TEST_P(UnprivilegedTest, RefusedAndTheNextFetchEndsWithARegularFile) {
  const UnprivilegedRow& row = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as nobody";
  ScratchDir scratch;
  const std::string out = scratch / "out";
  fs::create_directories(out);
  ::chmod(scratch.path().c_str(), 0755);
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  const std::vector<uint8_t> good = tarGz(sampleTree(12, 2, 100));
  boost::shared_ptr<velk_emu::BoardModel> model =
      velk_emu::BoardBuilder()
          .capacity(1 << 20)
          .tarball(tarGz({TarMember::directory("top/"), row.member}), FIRST_AT)
          .bytesAt(good, GOOD_AT)
          .build();
  velk_emu::BoardServer server(model, freshBoardIp(), velk_emu::DEFAULT_PORT);
  const std::string bin = scratch / "bin";
  fs::create_directories(bin);
  const std::string tool = fetchToolCopy(bin);
  ASSERT_TRUE(pathExists(bin + "/libvelk.so.1")) << "the framework was not found with ldd";
  EnvGuard libraries("LD_LIBRARY_PATH", bin);
  const std::vector<std::string> fetch = {
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "--dir",
      out,       server.ip()};

  const ProcessResult hostile =
      runProcess(fetch, scratch / "out1", scratch / "err1", std::chrono::seconds(60));
  ASSERT_TRUE(hostile.finished);
  EXPECT_FALSE(succeeded(hostile));
  const std::vector<uint8_t> err = readFile(scratch / "err1");
  EXPECT_NE(std::string(err.begin(), err.end()).find(row.refusal), std::string::npos)
      << std::string(err.begin(), err.end());
  EXPECT_EQ(specialFilesIn(out), std::vector<std::string>());

  model->setRegisterValue(velk_emu::TARBALL_ADDR_REGISTER, GOOD_AT);
  const ProcessResult next =
      runProcess(fetch, scratch / "out2", scratch / "err2", std::chrono::seconds(60));
  EXPECT_TRUE(succeeded(next)) << describeStatus(next);
  struct stat st;
  ASSERT_EQ(::lstat((out + "/yaml.tar.gz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(readRegularFile(out + "/yaml.tar.gz"), expectedOutputFile(good));
}

INSTANTIATE_TEST_SUITE_P(Rows, UnprivilegedTest, ::testing::ValuesIn(UNPRIVILEGED_ROWS), RowName());

}  // namespace
}  // namespace ombrel_test
