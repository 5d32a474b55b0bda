// The manual pages of the repository (every *.1 below tools/ and emulator/) render without a
// warning, and ombrel-fetch(1) names every option that --help lists.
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

TEST(ManPage, FetchPageNamesEveryOptionOfTheHelp) {
  const ScratchDir scratch;
  ASSERT_TRUE(succeeded(runProcess({FETCH, "--help"}, scratch / "help", "")));
  ASSERT_TRUE(
      succeeded(runProcess({"env", "LC_ALL=C", "MANWIDTH=200", "man", "-l",
                            std::string(OMBREL_SOURCE_DIR) + "/tools/ombrel-fetch/ombrel-fetch.1"},
                           scratch / "page", "")));
  const std::string help = slurp(scratch / "help");
  const std::string page = slurp(scratch / "page");
  std::set<std::string> options;
  const std::regex option(R"(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it)
    options.insert(it->str());
  ASSERT_GE(options.size(), 10u);
  for (const std::string& o : options) EXPECT_NE(page.find(o), std::string::npos) << o;
}

}  // namespace
}  // namespace ombrel_test
