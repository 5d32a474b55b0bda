// The manual pages of the repository (every *.1 below tools/ and emulator/) render without a
// warning, and each program's page names every option and exit status its --help lists.
#include <filesystem>
#include <regex>
#include <set>

#include "tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

std::vector<std::string> manualPages() {
  std::vector<std::string> pages;
  for (const char* folder : {"tools", "emulator"}) {
    const fs::path root = fs::path(OMBREL_SOURCE_DIR) / folder;
    if (!fs::is_directory(root)) continue;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().extension() == ".1") pages.push_back(e.path().string());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

TEST(ManPage, EveryPageRendersWithoutWarnings) {
  const ScratchDir scratch;
  const std::vector<std::string> pages = manualPages();
  ASSERT_NE(std::find(pages.begin(), pages.end(),
                      std::string(OMBREL_SOURCE_DIR) + "/tools/ombrel-fetch/ombrel-fetch.1"),
            pages.end());
  for (const std::string& page : pages) {
    const ProcessResult result =
        runProcess({"env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "--warnings", "-l", page}, "",
                   scratch / "man.err");
    EXPECT_TRUE(succeeded(result)) << page << ": " << describeStatus(result);
    EXPECT_EQ(slurp(scratch / "man.err"), "") << page;
  }
}

// Each program's manual page against its --help: every option the help lists, --version, and
// every exit status of the help's "Exit status:" list.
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

class ManPageTest : public ::testing::TestWithParam<ProgramRow> {};

TEST_P(ManPageTest, NamesEveryOptionAndStatusOfTheHelp) {
  const ProgramRow& row = GetParam();
  const ScratchDir scratch;
  ASSERT_TRUE(succeeded(runProcess({row.program, "--help"}, scratch / "help", "")));
  ASSERT_TRUE(succeeded(runProcess({"env", "LC_ALL=C", "MANWIDTH=200", "man", "-l",
                                    std::string(OMBREL_SOURCE_DIR) + "/" + row.page},
                                   scratch / "page", "")));
  const std::string help = slurp(scratch / "help");
  const std::string page = slurp(scratch / "page");
  std::set<std::string> options;
  const std::regex option(R"(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it)
    options.insert(it->str());
  EXPECT_TRUE(options.count("--help"));
  EXPECT_TRUE(options.count("--version"));
  for (const std::string& o : options) EXPECT_NE(page.find(o), std::string::npos) << o;

  // "  N  meaning" lines after "Exit status:" in the help; each N is a tagged paragraph of the
  // page's EXIT STATUS section.
  const size_t statuses = help.find("Exit status:\n");
  ASSERT_NE(statuses, std::string::npos) << help;
  const size_t section = page.find("EXIT STATUS");
  ASSERT_NE(section, std::string::npos);
  const std::string exitSection =
      page.substr(section, page.find("\nDIAGNOSTICS", section) - section);
  const std::regex status(R"(\n  ([0-9]+(\+N)?)  )");
  size_t found = 0;
  const std::string list = help.substr(statuses);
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
