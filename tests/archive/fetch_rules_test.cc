// The layout rules of a fetch: which archives the default fetch (top directory stripped) and
// --keep-root accept, and the names and paths tar's strip gives members.
#include "archive/fetch_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_common.h"

namespace ombrel_test {
inline namespace {

using ombrel::archive::EntryType;
using ombrel::archive::FetchLayout;
using ombrel::archive::Inspection;

// One entry of an archive that exists in memory alone: just the two properties that archiveOf()
// copies.
struct Member {
  std::string name;
  EntryType type;
};

// Builds the Inspection by hand, so no tar runs and no file is read. Entries keep the order of
// `members`, and what an Entry holds besides name and type stays as its default construction left
// it.
Inspection archiveOf(const std::vector<Member>& members) {
  Inspection inspection;
  for (const Member& m : members) {
    ombrel::archive::Entry entry;
    entry.name = m.name;
    entry.type = m.type;
    inspection.entries.push_back(entry);
  }
  return inspection;
}

const EntryType dir = EntryType::Directory;
const EntryType file = EntryType::Regular;
const EntryType link = EntryType::Symlink;

// The rows are filled by position, and keepRoot and accepted are neighbouring bools: swapping them
// in a row still compiles, so keep the order of the fields in mind when adding one.
struct LayoutRow {
  std::string name;
  std::vector<Member> members;
  bool keepRoot;
  bool accepted;
  std::string top;                    // the top directory when accepted
  // Compared as a whole vector, so order and repeats count: "top/sub/" and "top/sub/b" must give
  // "sub" once, after the "a.yaml" that comes before them.
  std::vector<std::string> topNames;  // when accepted
  // Looked for inside the reason, so the wording around it may change without breaking the row.
  std::string reasonPart;             // a part of the reason when refused
};

class FetchLayoutTable : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(FetchLayoutTable, JudgesTheLayout) {
  const LayoutRow& row = GetParam();
  const FetchLayout layout =
      ombrel::archive::judgeFetchLayout(archiveOf(row.members), row.keepRoot);
  // An ASSERT, because the branch below reads the fields that belong to the expected outcome; with
  // the other outcome they would only add misleading failures.
  ASSERT_EQ(layout.accepted, row.accepted) << layout.reason;
  if (row.accepted) {
    EXPECT_EQ(layout.topDirectory, row.top);
    EXPECT_EQ(layout.topNames, row.topNames);
    EXPECT_EQ(layout.reason, "");
  } else {
    EXPECT_NE(layout.reason.find(row.reasonPart), std::string::npos) << layout.reason;
    // The refused rows all have keepRoot false, so each refusal has to name the option that would
    // accept the archive.
    EXPECT_NE(layout.reason.find("--keep-root"), std::string::npos) << layout.reason;
  }
}

// The strip removes one leading component from every member, so a default fetch needs a single
// first component throughout. {"./a", "top/b"} is refused for that reason: "." and "top" count as
// two top directories, although "./a" and "a" are the same place on disk. With keepRoot true
// nothing is stripped, and a flat archive passes with an empty top.
INSTANTIATE_TEST_SUITE_P(
    archive, FetchLayoutTable,
    ::testing::Values(
        LayoutRow{"OneTopDirectory",
                  {{"top/", dir}, {"top/a.yaml", file}, {"top/sub/", dir}, {"top/sub/b", file}},
                  false,
                  true,
                  "top",
                  {"a.yaml", "sub"},
                  ""},
        // tar -czf x.tgz -C dir . : the top directory is ".", which the strip removes.
        LayoutRow{"DotOfTarMinusC",
                  {{"./", dir}, {"./sub/", dir}, {"./sub/b", file}, {"./a", file}},
                  false,
                  true,
                  ".",
                  {"a", "sub"},
                  ""},
        // tar -C parent ./top : the strip removes ".", and "top" is unpacked as a directory.
        LayoutRow{
            "DotThenTop", {{"./top/", dir}, {"./top/a", file}}, false, true, ".", {"top"}, ""},
        LayoutRow{"TopWithoutItsOwnMember",
                  {{"top/a", file}, {"top/b", link}},
                  false,
                  true,
                  "top",
                  {"a", "b"},
                  ""},
        LayoutRow{"LeadingSlashesAreSkipped",
                  {{"/top/", dir}, {"//top/a", file}},
                  false,
                  true,
                  "top",
                  {"a"},
                  ""},
        LayoutRow{"OnlyTheTopDirectory", {{"top/", dir}}, false, true, "top", {}, ""},
        LayoutRow{"EmptyArchive", {}, false, true, "", {}, ""},
        LayoutRow{"FileBesideTheTop",
                  {{"top/", dir}, {"top/a", file}, {"readme", file}},
                  false,
                  false,
                  "",
                  {},
                  "'readme' lies at the top of the archive"},
        LayoutRow{
            "FlatArchive", {{"a.yaml", file}}, false, false, "", {}, "'a.yaml' lies at the top"},
        LayoutRow{"TwoTopDirectories",
                  {{"one/a", file}, {"two/b", file}},
                  false,
                  false,
                  "",
                  {},
                  "more than one top directory ('one', 'two')"},
        LayoutRow{"DotAndANamedTop",
                  {{"./a", file}, {"top/b", file}},
                  false,
                  false,
                  "",
                  {},
                  "more than one top directory"},
        LayoutRow{"KeepRootTakesAFlatArchive",
                  {{"a.yaml", file}, {"sub/b", file}},
                  true,
                  true,
                  "",
                  {"a.yaml", "sub"},
                  ""},
        LayoutRow{
            "KeepRootOfOneTop", {{"top/", dir}, {"top/a", file}}, true, true, "top", {"top"}, ""},
        // Unpacked as it is, "./x/..." lands at x, as "x/..." does.
        LayoutRow{"KeepRootOfTarMinusC",
                  {{"./", dir}, {"./x/", dir}, {"./x/a", file}},
                  true,
                  true,
                  ".",
                  {"x"},
                  ""},
        LayoutRow{
            "DotInsideTheStrippedName", {{"top/./a/b", file}}, false, true, "top", {"a"}, ""}),
    RowName());

// `stored` is the name as the archive holds it and `strip` the number of leading components to
// remove. `result` is read only when `kept` is true.
struct StripRow {
  std::string name;
  std::string stored;
  unsigned strip;
  bool kept;
  std::string result;
};

class StrippedNameTable : public ::testing::TestWithParam<StripRow> {};

TEST_P(StrippedNameTable, IsTheNameTarGives) {
  const StripRow& row = GetParam();
  // The preset text tells an empty result from one that was not written: "top/" stripped by one
  // must set `out` to "", which a string that began empty would show either way.
  std::string out = "unchanged";
  ASSERT_EQ(ombrel::archive::strippedMemberName(row.stored, row.strip, &out), row.kept);
  if (row.kept) {
    EXPECT_EQ(out, row.result);
  }
}

// A component is removed together with one slash after it. "top" has no such slash, so stripping
// one leaves no member, while "top/" leaves the empty name and still counts as kept. For
// "top//a/b" and two, the first step leaves "/a/b"; the slash now in front is skipped, "a/" goes
// and "b" remains.
INSTANTIATE_TEST_SUITE_P(
    archive, StrippedNameTable,
    ::testing::Values(
        StripRow{"NoStrip", "top/a", 0, true, "top/a"}, StripRow{"One", "top/a/b", 1, true, "a/b"},
        StripRow{"Two", "top/a/b", 2, true, "b"}, StripRow{"DotCounts", "./a", 1, true, "a"},
        StripRow{"DotThenTop", "./top/a", 1, true, "top/a"},
        StripRow{"LeadingSlashes", "//top/a", 1, true, "a"},
        // tar keeps the second slash: stripped, "top//a" is the absolute "/a".
        StripRow{"DoubleSlashInside", "top//a", 1, true, "/a"},
        StripRow{"DoubleSlashThenTwo", "top//a/b", 2, true, "b"},
        StripRow{"TopAlone", "top", 1, false, ""}, StripRow{"TopDirectory", "top/", 1, true, ""},
        StripRow{"TooFew", "top/a", 2, false, ""}),
    RowName());

// Like StripRow, but the outcome is the list of directory and file names below the place of
// unpacking. An empty list with `kept` true means that place itself.
struct PathRow {
  std::string name;
  std::string stored;
  unsigned strip;
  bool kept;
  std::vector<std::string> components;
};

class UnpackedPathTable : public ::testing::TestWithParam<PathRow> {};

TEST_P(UnpackedPathTable, IsWhereTarPutsTheMember) {
  const PathRow& row = GetParam();
  // Preset for the same purpose as in StrippedNameTable: the rows that expect an empty list pass
  // only if the call clears the vector.
  std::vector<std::string> out = {"unchanged"};
  ASSERT_EQ(ombrel::archive::unpackedPath(row.stored, row.strip, &out), row.kept);
  if (row.kept) {
    EXPECT_EQ(out, row.components);
  }
}

// Here "top/" stripped by one is not kept, though strippedMemberName() keeps it with an empty
// name; "top/." is kept, since "." is left after the strip and then adds no component.
// "top/a/../b/../c" first becomes "a/../b/../c", and dropping all up to the last ".." leaves "c".
// Dots within a longer name, as in "a..", are ordinary characters.
INSTANTIATE_TEST_SUITE_P(
    archive, UnpackedPathTable,
    ::testing::Values(PathRow{"NoStrip", "top/a/b", 0, true, {"top", "a", "b"}},
                      PathRow{"Stripped", "top/a/b", 1, true, {"a", "b"}},
                      PathRow{"DotsAndSlashesLeftOut", "top/./a//b/", 1, true, {"a", "b"}},
                      // Everything up to the last ".." is dropped after the strip.
                      PathRow{"UpToTheLastDotDot", "top/a/../b/../c", 1, true, {"c"}},
                      PathRow{"DotDotAtTheEnd", "top/a/..", 1, true, {}},
                      PathRow{"DotDotInANameIsNoDotDot", "top/a../..b", 1, true, {"a..", "..b"}},
                      PathRow{"TheDirectoryItself", "top/.", 1, true, {}},
                      PathRow{"TopDirectoryLeavesNoName", "top/", 1, false, {}},
                      PathRow{"TooFew", "top", 1, false, {}}),
    RowName());

}  // namespace
}  // namespace ombrel_test
