// The manual pages of the repository's programs, one table for all three: each page renders
// without a warning, names every option of its program's --help and no other, gives each of the
// program's options a paragraph of its own and lists every exit status of the help. Every page
// below tools/ and emulator/ is a row, so that no page escapes the table.
#include <filesystem>
#include <regex>
#include <set>

#include "tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

struct ProgramRow {
  const char* name;
  const char* program;  // the built program
  const char* page;     // its manual page, relative to the source tree
};

const ProgramRow programRows[] = {
    {"OmbrelFetch", OMBREL_FETCH_PATH, "tools/ombrel-fetch/ombrel-fetch.1"},
    {"OmbrelPack", OMBREL_PACK_PATH, "tools/ombrel-pack/ombrel-pack.1"},
    {"VelkBoardEmu", VELK_BOARD_EMU_PATH, "emulator/velk-board-emu.1"},
};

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

class ManPageTest : public ::testing::TestWithParam<ProgramRow> {
 protected:
  void SetUp() override {
    const ProgramRow& row = GetParam();
    source_ = readText(std::string(OMBREL_SOURCE_DIR) + "/" + row.page);
    // In roff a '-' of an option name is written "\-".
    source_ = std::regex_replace(source_, std::regex(R"(\\-)"), "-");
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
  std::string source_;  // the roff source, "\-" read as "-"
  std::string help_;
};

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
  EXPECT_EQ(optionsIn(source_), options);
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
  const size_t section = page.find("EXIT STATUS");
  ASSERT_NE(section, std::string::npos);
  const std::string exitSection =
      page.substr(section, page.find("\nDIAGNOSTICS", section) - section);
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
