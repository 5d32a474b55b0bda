// What libombrel.so exports and needs: its dynamic symbols and its NEEDED entries.
#include <stdio.h>

#include <map>
#include <set>
#include <sstream>

#include "test_support.h"

namespace ombrel_test {
namespace {

const char* const LIBRARY = LIBOMBREL_PATH;

std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return output;
}

// Demangled dynamic symbol name -> the nm type letters it appears with.
std::map<std::string, std::set<char>> dynamicSymbols(const std::string& options) {
  std::map<std::string, std::set<char>> symbols;
  std::istringstream lines(commandOutput("nm -D -C " + options + " '" + LIBRARY + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    // "<value> <type> <name>", the value blank for undefined symbols.
    if (line.size() < 20 || line[16] != ' ' || line[18] != ' ') continue;
    symbols[line.substr(19)].insert(line[17]);
  }
  return symbols;
}

class LinkingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    defined_ = new std::map<std::string, std::set<char>>(dynamicSymbols("--defined-only"));
    undefined_ = new std::map<std::string, std::set<char>>(dynamicSymbols("--undefined-only"));
  }
  static void TearDownTestSuite() {
    delete defined_;
    delete undefined_;
  }

  // Types of the defined symbols named `name`, or beginning with it when it ends in "(" (all
  // overloads and constructor variants); empty when there is none.
  static std::set<char> definedTypes(const std::string& name) {
    const bool prefix = !name.empty() && name.back() == '(';
    std::set<char> types;
    for (const auto& s : *defined_)
      if (prefix ? s.first.rfind(name, 0) == 0 : s.first == name)
        types.insert(s.second.begin(), s.second.end());
    return types;
  }

  static std::map<std::string, std::set<char>>* defined_;
  static std::map<std::string, std::set<char>>* undefined_;
};

std::map<std::string, std::set<char>>* LinkingTest::defined_ = nullptr;
std::map<std::string, std::set<char>>* LinkingTest::undefined_ = nullptr;

TEST_F(LinkingTest, OutOfLineOperationsAreStrongGlobalDefinitions) {
  for (const char* prefix :
       {"IOmbrel::create(", "IOmbrelImpl::IOmbrelImpl(", "IOmbrelImpl::setOutputDir(",
        "IOmbrelImpl::setFileName(", "IOmbrelImpl::readTarball()", "IOmbrelImpl::untar(bool) const",
        "IOmbrelImpl::copyWord(", "RAIIFile::RAIIFile("}) {
    EXPECT_EQ(definedTypes(prefix), std::set<char>{'T'}) << prefix;
  }
}

TEST_F(LinkingTest, InlineDefinitionsAreWeak) {
  for (const char* prefix :
       {"IOmbrelImpl::getStartAddress() const", "IOmbrelImpl::getEndAddress() const",
        "IOmbrelImpl::getTarballSize() const", "IOmbrelImpl::~IOmbrelImpl()",
        "RAIIFile::~RAIIFile()", "vtable for IOmbrelImpl", "vtable for RAIIFile",
        "typeinfo for IOmbrel", "typeinfo for IOmbrelImpl", "typeinfo for RAIIFile"}) {
    const std::set<char> types = definedTypes(prefix);
    EXPECT_FALSE(types.empty()) << prefix << " is not exported";
    for (char type : types) EXPECT_TRUE(type == 'W' || type == 'V') << prefix << ": " << type;
  }
  // Inline code of the abstract interface that the optimiser may fold away entirely; when it
  // is emitted, it is weak.
  for (const char* prefix : {"IOmbrel::~IOmbrel()", "IOmbrel::IOmbrel()", "vtable for IOmbrel"}) {
    for (char type : definedTypes(prefix))
      EXPECT_TRUE(type == 'W' || type == 'V') << prefix << ": " << type;
  }
}

TEST_F(LinkingTest, HierarchyBuilderIsNotExported) {
  for (const auto& s : *defined_)
    EXPECT_EQ(s.first.find("buildHier"), std::string::npos) << s.first;
  for (const auto& s : *undefined_)
    EXPECT_EQ(s.first.find("buildHier"), std::string::npos) << s.first;
}

TEST_F(LinkingTest, FrameworkSymbolsStayUndefined) {
  for (const char* name :
       {"INetIODev::create(char const*, char const*)",
        "IMMIODev::create(char const*, unsigned long, ByteOrder)",
        "IAxiMicronN25Q::create(char const*)", "IEEProm::create(boost::shared_ptr<IPath>)",
        "IScalVal_RO::create(boost::shared_ptr<IPath>)"}) {
    const auto it = undefined_->find(name);
    ASSERT_NE(it, undefined_->end()) << name << " is not among the undefined symbols";
    EXPECT_EQ(it->second, std::set<char>{'U'}) << name;
    EXPECT_TRUE(definedTypes(name).empty()) << name << " is defined in the library";
  }
}

TEST_F(LinkingTest, FrameworkLibrariesAreNotNeeded) {
  std::istringstream lines(commandOutput(std::string("readelf -d -W '") + LIBRARY + "'"));
  std::string line;
  size_t needed = 0;
  while (std::getline(lines, line)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    ++needed;
    EXPECT_EQ(line.find("libvelk"), std::string::npos) << line;
  }
  EXPECT_GT(needed, 0u) << "no NEEDED entries read";
}

}  // namespace
}  // namespace ombrel_test
