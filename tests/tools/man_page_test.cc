// The manual pages of the repository's programs, one table for all three: each page has the
// header of the package (".TH NAME 1 <ISO date> "ombrel 1.0.0" "User Commands""), a synopsis of
// .SY/.OP/.YS, its sections in the usual order with multi-word titles quoted, and the pages it
// points to; it renders without a warning, names every option of its program's --help and no
// other, gives each of the program's options a paragraph of its own and lists every exit status
// of the help. Every page below tools/ and emulator/ is a row, so that no page escapes the
// table.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

struct ProgramRow {
  const char* name;
  const char* program;                // the built program
  const char* page;                   // its manual page, relative to the source tree
  const char* title;                  // the name its .TH line gives
  std::vector<std::string> sections;  // the sections it must have, in order
  std::set<std::string> seeAlso;      // the pages SEE ALSO names, all of them
};

const ProgramRow programRows[] = {
    {"OmbrelFetch",
     OMBREL_FETCH_PATH,
     "tools/ombrel-fetch/ombrel-fetch.1",
     "OMBREL-FETCH",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "DIAGNOSTICS",
      "EXAMPLES", "SEE ALSO"},
     {"ombrel-pack(1)", "velk-board-emu(1)", "tar(1)", "sha256sum(1)", "jq(1)"}},
    {"OmbrelPack",
     OMBREL_PACK_PATH,
     "tools/ombrel-pack/ombrel-pack.1",
     "OMBREL-PACK",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
      "SEE ALSO"},
     {"ombrel-fetch(1)", "velk-board-emu(1)", "flashrom(8)", "tar(1)", "gzip(1)", "objcopy(1)"}},
    {"VelkBoardEmu",
     VELK_BOARD_EMU_PATH,
     "emulator/velk-board-emu.1",
     "VELK-BOARD-EMU",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"},
     {"ombrel-fetch(1)", "ombrel-pack(1)", "tar(1)"}},
};

// The order sections take where a page has them.
const std::vector<std::string> SECTION_ORDER = {"NAME",        "SYNOPSIS",    "DESCRIPTION",
                                                "OPTIONS",     "EXIT STATUS", "ENVIRONMENT",
                                                "DIAGNOSTICS", "EXAMPLES",    "SEE ALSO"};

TEST(ManPage, EveryPageOfTheTreeIsARowOfTheTable) {
  std::set<std::string> pages, rows;
  for (const char* folder : {"tools", "emulator"}) {
    const fs::path root = fs::path(OMBREL_SOURCE_DIR) / folder;
    if (!fs::is_directory(root)) continue;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().extension() == ".1")
        pages.insert(e.path().lexically_relative(OMBREL_SOURCE_DIR).string());
  }
  for (const ProgramRow& row : programRows) rows.insert(row.page);
  EXPECT_EQ(pages, rows);
}

// The options named anywhere in `text`: "--" and lower-case letters and dashes.
std::set<std::string> optionsIn(const std::string& text) {
  std::set<std::string> options;
  const std::regex option(R"(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
       it != std::sregex_iterator(); ++it)
    options.insert(it->str());
  return options;
}

// `source` without the lines of its examples that run other programs than `program` (an
// emulator started beside a fetch, say): their options are not the page's.
std::string withoutOtherProgramsExamples(const std::string& source, const std::string& program) {
  std::string out;
  bool example = false;
  std::istringstream lines(source);
  for (std::string line; std::getline(lines, line);) {
    if (line == ".EX") example = true;
    if (line == ".EE") example = false;
    if (example && line != ".EX" && line.find(program) == std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

class ManPageTest : public ::testing::TestWithParam<ProgramRow> {
 protected:
  void SetUp() override {
    const ProgramRow& row = GetParam();
    roff_ = readText(std::string(OMBREL_SOURCE_DIR) + "/" + row.page);
    // In roff a '-' of an option name is written "\-".
    source_ = std::regex_replace(roff_, std::regex(R"(\\-)"), "-");
    ASSERT_TRUE(succeeded(runProcess({row.program, "--help"}, scratch_ / "help", "")));
    help_ = readText(scratch_ / "help");
  }

  // The page rendered by man with `extra` options, 200 columns wide in the C locale (where
  // "\-" stays "-"); `errFile` gets man's standard error.
  std::string rendered(const std::vector<std::string>& extra = {},
                       const std::vector<std::string>& environment = {"LC_ALL=C", "MANWIDTH=200"},
                       const std::string& errFile = "") {
    std::vector<std::string> argv = {"man", "-l"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string(OMBREL_SOURCE_DIR) + "/" + GetParam().page);
    ProcessOptions options;
    options.outFile = scratch_ / "page";
    options.errFile = errFile;
    options.environment = environment;
    const ProcessResult result = runProcess(argv, options);
    EXPECT_TRUE(succeeded(result)) << GetParam().page << ": " << describeStatus(result);
    return readText(scratch_ / "page");
  }

  ScratchDir scratch_;
  std::string roff_;    // the roff source
  std::string source_;  // the same, "\-" read as "-"
  std::string help_;
};

// The package's header, the synopsis of the man macros, the sections in order (multi-word
// titles quoted, as groff's man(7) wants them), and SEE ALSO naming the pages the row names.
TEST_P(ManPageTest, HasThePackagesHeaderSectionsAndReferences) {
  const ProgramRow& row = GetParam();
  EXPECT_TRUE(std::regex_search(
      roff_, std::regex("^\\.TH " + std::string(row.title) +
                        " 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"ombrel 1\\.0\\.0\" \"User Commands\"\n")))
      << roff_.substr(0, roff_.find('\n'));
  EXPECT_NE(roff_.find("\n.SY "), std::string::npos);
  EXPECT_NE(roff_.find("\n.YS\n"), std::string::npos);
  std::vector<std::string> sections;
  const std::regex heading(R"(\n\.SH ([^\n]*))");
  for (auto it = std::sregex_iterator(roff_.begin(), roff_.end(), heading);
       it != std::sregex_iterator(); ++it) {
    std::string title = (*it)[1].str();
    if (title.find(' ') != std::string::npos) {
      EXPECT_EQ(title.front(), '"') << "unquoted section title " << title;
      EXPECT_EQ(title.back(), '"') << "unquoted section title " << title;
    }
    if (title.size() >= 2 && title.front() == '"') title = title.substr(1, title.size() - 2);
    sections.push_back(title);
  }
  for (const std::string& section : row.sections)
    EXPECT_NE(std::find(sections.begin(), sections.end(), section), sections.end())
        << "no section " << section;
  // Every section this page has, of the usual ones, comes in the usual order.
  std::vector<std::string> known;
  for (const std::string& section : sections)
    if (std::find(SECTION_ORDER.begin(), SECTION_ORDER.end(), section) != SECTION_ORDER.end())
      known.push_back(section);
  std::vector<std::string> ordered = known;
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return std::find(SECTION_ORDER.begin(), SECTION_ORDER.end(), a) <
           std::find(SECTION_ORDER.begin(), SECTION_ORDER.end(), b);
  });
  EXPECT_EQ(known, ordered);
  const size_t seeAlso = roff_.find("\n.SH \"SEE ALSO\"\n");
  ASSERT_NE(seeAlso, std::string::npos);
  const std::string references = roff_.substr(seeAlso);
  std::set<std::string> named;
  const std::regex reference(R"(\n\.BR ([a-z0-9-]+) \(([0-9])\))");
  for (auto it = std::sregex_iterator(references.begin(), references.end(), reference);
       it != std::sregex_iterator(); ++it)
    named.insert(std::regex_replace((*it)[1].str(), std::regex(R"(\\-)"), "-") + "(" +
                 (*it)[2].str() + ")");
  EXPECT_EQ(named, row.seeAlso);
}

TEST_P(ManPageTest, RendersWithoutWarnings) {
  rendered({"--warnings"}, {"LC_ALL=C.UTF-8", "MANWIDTH=80"}, scratch_ / "man.err");
  EXPECT_EQ(readText(scratch_ / "man.err"), "");
}

// Every option the help names, --help and --version among them, is in the rendered page, and
// the page names no option the help does not.
TEST_P(ManPageTest, NamesTheOptionsOfTheHelpAndNoOther) {
  const std::string page = rendered();
  const std::set<std::string> options = optionsIn(help_);
  EXPECT_TRUE(options.count("--help"));
  EXPECT_TRUE(options.count("--version"));
  for (const std::string& o : options) EXPECT_NE(page.find(o), std::string::npos) << o;
  const std::string program = fs::path(GetParam().program).filename().string();
  EXPECT_EQ(optionsIn(withoutOtherProgramsExamples(source_, program)), options);
}

// Each option of the help's table ("  -x, --name ..." or "      --name ...") has a tagged
// paragraph of its own: a .TP whose tag line names it.
TEST_P(ManPageTest, GivesEachOptionAParagraphOfItsOwn) {
  std::set<std::string> tagged;
  const std::regex tag(R"(\n\.TP\n[^\n]*)");
  for (auto it = std::sregex_iterator(source_.begin(), source_.end(), tag);
       it != std::sregex_iterator(); ++it) {
    const std::set<std::string> named = optionsIn(it->str());
    tagged.insert(named.begin(), named.end());
  }
  size_t rows = 0;
  const std::regex optionRow(R"(\n  (-[a-z], |    )(--[a-z][a-z-]*))");
  for (auto it = std::sregex_iterator(help_.begin(), help_.end(), optionRow);
       it != std::sregex_iterator(); ++it, ++rows)
    EXPECT_TRUE(tagged.count((*it)[2].str())) << (*it)[2].str() << " has no paragraph of its own";
  EXPECT_GE(rows, 3u) << help_;
}

// "  N  meaning" lines after "Exit status:" in the help; each N is a tagged paragraph of the
// page's EXIT STATUS section.
TEST_P(ManPageTest, ListsEveryExitStatusOfTheHelp) {
  const std::string page = rendered();
  const size_t statuses = help_.find("Exit status:\n");
  ASSERT_NE(statuses, std::string::npos) << help_;
  const size_t section = page.find("\nEXIT STATUS\n");
  ASSERT_NE(section, std::string::npos);
  // Up to the next section: a heading at the start of a line.
  const std::string rest = page.substr(section + 2);
  std::smatch next;
  const size_t length = std::regex_search(rest, next, std::regex("\n[A-Z][A-Z ]+\n"))
                            ? static_cast<size_t>(next.position(0)) + 2
                            : std::string::npos;
  const std::string exitSection = page.substr(section, length);
  const std::regex status(R"(\n  ([0-9]+(\+N)?)  )");
  size_t found = 0;
  const std::string list = help_.substr(statuses);
  for (auto it = std::sregex_iterator(list.begin(), list.end(), status);
       it != std::sregex_iterator(); ++it, ++found)
    EXPECT_TRUE(std::regex_search(
        exitSection,
        std::regex("\\n +" + std::regex_replace((*it)[1].str(), std::regex(R"(\+)"), "\\+") + " ")))
        << "status " << (*it)[1].str() << " is not in the manual page";
  EXPECT_GE(found, 2u) << list;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPageTest, ::testing::ValuesIn(programRows), RowName());

}  // namespace
}  // namespace ombrel_test
