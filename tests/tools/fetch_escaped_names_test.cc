// Names from a hostile archive never reach a terminal raw. A member whose name (or link target)
// holds a character of each control class, invalid UTF-8, or only blanks is refused, and the
// refusal is printed: by a single fetch on its failure line, by a rack on the board's summary
// line, by the library in what(), and by --json. No line printed holds a raw control character
// or invalid UTF-8, the name appears in its escaped form, and every JSON line parses.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "archive/shown_text.h"
#include "tests/common/board_ip.h"
#include "tests/common/raw_tar.h"
#include "tests/library/test_support.h"
#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

const uint32_t ARCHIVE_AT = 0x10000;

struct NameRow {
  const char* name;
  std::string member;  // below top/
  bool asLinkTarget;   // the text is a symlink's target (leading out) rather than a FIFO's name
};

const NameRow nameRows[] = {
    {"C0",
     "a\x01"
     "b\x1f",
     false},
    {"Del", "a\x7f", false},
    {"C1",
     "a\xc2\x9b"
     "31m",
     false},
    {"InvalidUtf8", "a\xff\xfe", false},
    {"Overlong", "a\xc0\xaf", false},
    {"LoneSurrogate", "a\xed\xa0\x80", false},
    {"Newline", "a\nb", false},
    {"OnlyBlanks", "   ", false},
    {"OscTitle", "\x1b]0;owned\x07", false},
    {"ClearScreen", "\x1b[2J\x1b[H", false},
    {"CarriageReturn", "ok\rFAKE", false},
    {"LinkTarget", "../../\x1b[2J\xc2\x85\xff", true},
};

// Whether `text` holds a byte that must not reach a terminal raw: a control character other
// than the newlines that end lines, DEL, a C1 control or invalid UTF-8.
bool holdsRawControl(const std::string& text) {
  std::string lines = text;
  lines.erase(std::remove(lines.begin(), lines.end(), '\n'), lines.end());
  return ombrel::text::withoutControls(lines) != lines;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A test that runs ombrel-fetch and reads what it printed.
class FetchOutputTest : public LibraryTest {
 protected:
  // ombrel-fetch with `args`; its output lands in out_ and err_.
  ProcessResult fetch(const std::vector<std::string>& args) {
    ProcessOptions setup;
    setup.outFile = scratch_ / "fetch.out";
    setup.errFile = scratch_ / "fetch.err";
    const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(60));
    out_ = readText(scratch_ / "fetch.out");
    err_ = readText(scratch_ / "fetch.err");
    return result;
  }

  std::string out_, err_;
};

class EscapedNameTest : public FetchOutputTest, public ::testing::WithParamInterface<NameRow> {
 protected:
  void SetUp() override {
    const NameRow& row = GetParam();
    using namespace rawtar;
    const Bytes hostile =
        row.asLinkTarget ? symlink("top/l", row.member) : header("top/" + row.member, '6', 0);
    const Bytes tar = tarOf({rawtar::dir("top/"), file("top/a.yaml", "a: 1\n"), hostile});
    startBoard(BoardBuilder().capacity(1 << 20).tarball(gzip(tar), ARCHIVE_AT).build(),
               freshBoardIp());
    // What each printed text must hold: the member or the link target, escaped.
    shown_ = ombrel::text::shown(row.asLinkTarget ? row.member : "top/" + row.member);
  }

  std::string dir(const std::string& name) {
    const std::string d = scratch_ / name;
    fs::create_directories(d);
    return d;
  }

  std::string shown_;
};

TEST_P(EscapedNameTest, SingleFetchFailureLine) {
  const ProcessResult result = fetch({"--dir", dir("one"), ip_});
  EXPECT_EQ(result.exitStatus(), 3) << describeStatus(result) << "\n" << err_;
  EXPECT_FALSE(holdsRawControl(err_)) << err_;
  EXPECT_FALSE(holdsRawControl(out_)) << out_;
  EXPECT_NE(err_.find("ombrel-fetch: " + ip_ + ": the archive in the PROM from "),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find(shown_), std::string::npos) << err_ << "\nwithout " << shown_;
}

TEST_P(EscapedNameTest, SingleFetchJsonLineParses) {
  const ProcessResult result = fetch({"--json", "--dir", dir("one"), ip_});
  EXPECT_EQ(result.exitStatus(), 3) << describeStatus(result) << "\n" << err_;
  EXPECT_FALSE(holdsRawControl(err_)) << err_;
  EXPECT_FALSE(holdsRawControl(out_)) << out_;
  const std::vector<std::string> lines = linesOf(out_);
  ASSERT_EQ(lines.size(), 1u) << out_;
  const nlohmann::json line = nlohmann::json::parse(lines[0], nullptr, false);
  ASSERT_FALSE(line.is_discarded()) << lines[0];
  EXPECT_EQ(line["exit"], 3);
  EXPECT_NE(line["message"].get<std::string>().find(shown_), std::string::npos) << lines[0];
}

TEST_P(EscapedNameTest, RackSummaryAndJsonLines) {
  const std::string inventory = scratch_ / "rack.txt";
  writeTextFile(inventory, "hostile\t" + ip_ + "\n");
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "summary");
    std::vector<std::string> args = {"--boards", inventory, "--dir", dir(json ? "rj" : "rs")};
    if (json) args.insert(args.begin(), "--json");
    const ProcessResult result = fetch(args);
    EXPECT_EQ(result.exitStatus(), 3) << describeStatus(result) << "\n" << err_;
    EXPECT_FALSE(holdsRawControl(err_)) << err_;
    EXPECT_FALSE(holdsRawControl(out_)) << out_;
    const std::vector<std::string> lines = linesOf(out_);
    ASSERT_EQ(lines.size(), 1u) << out_;
    std::string message = lines[0];
    if (json) {
      const nlohmann::json line = nlohmann::json::parse(lines[0], nullptr, false);
      ASSERT_FALSE(line.is_discarded()) << lines[0];
      message = line["message"].get<std::string>();
    }
    EXPECT_NE(message.find(shown_), std::string::npos) << lines[0];
  }
}

TEST_P(EscapedNameTest, LibraryWhat) {
  Ombrel reader = createReader();
  const std::string out = dir("lib");
  reader->setOutputDir(out);
  const Outcome read = runCaptured([&] { reader->readTarball(); });
  ASSERT_FALSE(read.threw()) << read.errorText();
  const Outcome unpack = runCaptured([&] { reader->untar(true); });
  ASSERT_TRUE(unpack.threw());
  const std::string what = unpack.errorText();
  EXPECT_EQ(what.find("Unable to unpack " + out + "/yaml.tar.gz into " + out + ": "), 0u) << what;
  EXPECT_FALSE(holdsRawControl(what)) << what;
  EXPECT_FALSE(holdsRawControl(unpack.out)) << unpack.out;
  EXPECT_FALSE(holdsRawControl(unpack.err)) << unpack.err;
  EXPECT_NE(what.find(shown_), std::string::npos) << what << "\nwithout " << shown_;
}

INSTANTIATE_TEST_SUITE_P(Names, EscapedNameTest, ::testing::ValuesIn(nameRows), RowName());

// A regular file under such a name is no refusal: it is placed, and the lines that say what a
// fetch changes (a dry run's, and the removal's once the board no longer holds it) show it
// escaped too.
class EscapedChangeLineTest : public FetchOutputTest,
                              public ::testing::WithParamInterface<NameRow> {};

TEST_P(EscapedChangeLineTest, DryRunAndRemovalLines) {
  const std::string member = GetParam().member;
  using namespace rawtar;
  const std::string out = scratch_ / "out";
  fs::create_directories(out);
  const std::string shown = ombrel::text::shown(out + "/" + member);
  const auto serve = [&](bool withHostile) {
    const Bytes tar = withHostile ? tarOf({rawtar::dir("top/"), file("top/a.yaml", "a: 1\n"),
                                           file("top/" + member, "b: 2\n")})
                                  : tarOf({rawtar::dir("top/"), file("top/a.yaml", "a: 1\n")});
    startBoard(BoardBuilder().capacity(1 << 20).tarball(gzip(tar), ARCHIVE_AT).build(),
               freshBoardIp());
  };
  serve(true);
  for (const bool dryRun : {true, false}) {
    std::vector<std::string> args = {"--dir", out, ip_};
    if (dryRun) args.insert(args.begin(), "--dry-run");
    const ProcessResult result = fetch(args);
    ASSERT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err_;
    EXPECT_FALSE(holdsRawControl(out_ + err_)) << out_ << err_;
    if (dryRun) {
      EXPECT_NE(out_.find("Would place " + shown), std::string::npos) << out_ << "\n" << shown;
    }
  }
  serve(false);  // another board, at an address of its own
  const ProcessResult result = fetch({"--dir", out, ip_});
  ASSERT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err_;
  EXPECT_FALSE(holdsRawControl(out_ + err_)) << out_ << err_;
  EXPECT_NE(out_.find("Removed " + shown), std::string::npos) << out_ << "\n" << shown;
}

// The names a file may have in DIR: every row but the link target, the blank name (tar makes no
// file of its own of it at the top) and the newline, which the check refuses in any name.
std::vector<NameRow> fileNameRows() {
  std::vector<NameRow> rows;
  for (const NameRow& row : nameRows) {
    const std::string name = row.name;
    if (!row.asLinkTarget && name != "OnlyBlanks" && name != "Newline") rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Names, EscapedChangeLineTest, ::testing::ValuesIn(fileNameRows()),
                         RowName());

}  // namespace
}  // namespace ombrel_test
