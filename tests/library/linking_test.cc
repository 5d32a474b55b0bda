// What libombrel.so exports and needs: its dynamic symbols and its NEEDED entries.
#include <stdio.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "tests/library/test_support.h"

namespace ombrel_test {
inline namespace {

const char* const LIBRARY = LIBOMBREL_PATH;
const char* const FRAMEWORK_SYMBOLS = OMBREL_FRAMEWORK_SYMBOLS_PATH;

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
#ifdef __clang__
    // clang emits the virtual table and type information of a class with a key function (its
    // first virtual function not defined inline: IOmbrelImpl::setOutputDir) once, as strong
    // data, in the file that defines that function; GCC 12 emits them weak here. Either way
    // they are exported, from the library alone.
    const std::string name(prefix);
    if (name == "vtable for IOmbrelImpl" || name == "typeinfo for IOmbrelImpl") {
      EXPECT_EQ(types, std::set<char>{'D'}) << prefix;
      continue;
    }
#endif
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

// The names of FRAMEWORK_SYMBOLS: one a line, '#' lines and blank lines skipped.
std::set<std::string> frameworkCalls() {
  std::set<std::string> names;
  std::ifstream in(FRAMEWORK_SYMBOLS);
  EXPECT_TRUE(in) << "cannot read " << FRAMEWORK_SYMBOLS;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

// The paths of the libraries that LIBRARY needs, as the loader finds them (ldd).
std::vector<std::string> neededLibraries() {
  std::vector<std::string> paths;
  std::istringstream lines(commandOutput(std::string("ldd '") + LIBRARY + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)"
    const size_t arrow = line.find(" => /");
    if (arrow == std::string::npos) continue;
    const size_t start = arrow + 4;
    paths.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return paths;
}

// The names (without version) of the dynamic symbols that the libraries LIBRARY needs define.
std::set<std::string> definedByNeededLibraries() {
  std::set<std::string> names;
  for (const std::string& path : neededLibraries()) {
    std::istringstream lines(commandOutput("nm -D -C --defined-only '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() < 20 || line[16] != ' ' || line[18] != ' ') continue;
      const std::string name = line.substr(19);
      names.insert(name.substr(0, name.find('@')));
    }
  }
  return names;
}

// A symbol of the C, C++ or compiler run time: versioned by glibc, libstdc++ or libgcc (or by
// zlib, which the library may link for gzip), the weak hooks of the C start files, or defined
// by a library that LIBRARY needs. The last covers sanitizer builds, whose run time defines
// the C library's functions without versions; the framework's libraries are never needed
// (FrameworkLibrariesAreNotNeeded), so a framework call is not among them.
bool isRuntimeSymbol(const std::string& name, const std::set<char>& types,
                     const std::set<std::string>& neededDefine) {
  for (const char* version : {"@GLIBC_", "@GLIBCXX_", "@CXXABI_", "@GCC_", "@ZLIB_"})
    if (name.find(version) != std::string::npos) return true;
  if (neededDefine.count(name)) return true;
  const bool weak = types == std::set<char>{'w'};
  return weak && (name == "__gmon_start__" || name == "_ITM_deregisterTMCloneTable" ||
                  name == "_ITM_registerTMCloneTable");
}

// The framework boundary: the library calls nothing of the framework beyond the user-facing
// calls of the hierarchy and the reads. A call into the stand-in's own layer (a link default,
// a transaction) would build and pass every other test here, and then fail to load with a
// real framework.
TEST_F(LinkingTest, UndefinedSymbolsAreTheFrameworkCallsAndTheRuntime) {
  const std::set<std::string> calls = frameworkCalls();
  ASSERT_FALSE(calls.empty());
  const std::set<std::string> neededDefine = definedByNeededLibraries();
  ASSERT_FALSE(neededDefine.empty())
      << "no symbols read from the libraries " << LIBRARY << " needs";
  for (const auto& s : *undefined_)
    EXPECT_TRUE(calls.count(s.first) || isRuntimeSymbol(s.first, s.second, neededDefine))
        << s.first << " is undefined in " << LIBRARY
        << " but is neither one of the framework calls listed in " << FRAMEWORK_SYMBOLS
        << " nor the run time's";
  // The list holds no name the library does not need.
  for (const std::string& name : calls)
    EXPECT_TRUE(undefined_->count(name)) << name << " is listed but not undefined in the library";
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
