// The command-line module the tools share: the number grammar, the hexadecimal form, and a
// small program's command line through CommandLine::run, with what it prints where and the
// exit status.
#include "command_line.h"

#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_common.h"

namespace ombrel_test {
inline namespace {

using ombrel::tool::CommandLine;
using ombrel::tool::Failure;
using ombrel::tool::hex32;
using ombrel::tool::OptionRow;
using ombrel::tool::parseNumber;
using ombrel::tool::UsageError;

// ---- the number grammar ----

struct NumberRow {
  const char* name;
  const char* text;
  uint64_t max;
  uint64_t value;     // when `error` is null
  const char* error;  // the UsageError's whole text, or null
};

const uint64_t U32 = 0xFFFFFFFFu;
const uint64_t U64 = UINT64_MAX;

const NumberRow numberRows[] = {
    {"Decimal", "4096", U32, 4096, nullptr},
    {"Zero", "0", U32, 0, nullptr},
    {"LowerHex", "0x1f8b", U32, 0x1F8B, nullptr},
    {"UpperHex", "0X1F8B", U32, 0x1F8B, nullptr},
    {"Kilo", "2K", U32, 2048, nullptr},
    {"Mega", "2M", U32, 2u << 20, nullptr},
    {"Giga", "3G", U32, 3ull << 30, nullptr},
    {"HexWithSuffix", "0x10K", U32, 16 * 1024, nullptr},
    {"LargestOfAType", "0xFFFFFFFF", U32, U32, nullptr},
    {"Largest64Bit", "18446744073709551615", U64, U64, nullptr},
    {"SuffixUpToTheLimit", "4M", 4u << 20, 4u << 20, nullptr},
    {"Empty", "", U32, 0, "--n: not a number: ''"},
    {"BareHexPrefix", "0x", U32, 0, "--n: not a number: '0x'"},
    {"BareSuffix", "K", U32, 0, "--n: not a number: 'K'"},
    {"Negative", "-1", U32, 0, "--n: not a number: '-1'"},
    {"Blank", " 1", U32, 0, "--n: not a number: ' 1'"},
    {"LowerCaseSuffix", "2k", U32, 0, "--n: not a number: '2k'"},
    {"UnitName", "2KiB", U32, 0, "--n: not a number: '2KiB'"},
    {"UnknownSuffix", "12Q", U32, 0, "--n: not a number: '12Q'"},
    {"TwoSuffixes", "1KK", U32, 0, "--n: not a number: '1KK'"},
    {"HexDigitInDecimal", "12ab", U32, 0, "--n: not a number: '12ab'"},
    {"OverTheMaximum", "4294967296", U32, 0,
     "--n: 4294967296 is out of range (at most 4294967295)"},
    {"SuffixOverTheMaximum", "4G", U32, 0, "--n: 4G is out of range (at most 4294967295)"},
    {"SuffixPast64Bits", "0x400000000000000G", U64, 0,
     "--n: 0x400000000000000G is out of range (at most 18446744073709551615)"},
    {"Past64Bits", "18446744073709551616", U64, 0,
     "--n: 18446744073709551616 is out of range (at most 18446744073709551615)"},
    {"SmallMaximum", "0x10000", 0xFFFF, 0, "--n: 0x10000 is out of range (at most 65535)"},
};

class NumberTest : public ::testing::TestWithParam<NumberRow> {};

TEST_P(NumberTest, ParsesOrRefusesNamingTheOption) {
  const NumberRow& row = GetParam();
  if (!row.error) {
    EXPECT_EQ(parseNumber("--n", row.text, row.max), row.value);
    return;
  }
  try {
    const uint64_t value = parseNumber("--n", row.text, row.max);
    ADD_FAILURE() << "accepted as " << value;
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), row.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Numbers, NumberTest, ::testing::ValuesIn(numberRows), RowName());

TEST(Hex32, EightUpperCaseDigits) {
  EXPECT_EQ(hex32(0), "0x00000000");
  EXPECT_EQ(hex32(0x100000), "0x00100000");
  EXPECT_EQ(hex32(0xFFFFFFFFu), "0xFFFFFFFF");
  EXPECT_EQ(hex32(0x1f8b0800), "0x1F8B0800");
}

// ---- a program's command line ----

// What a small program with three options saw, and what it printed.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string name = "-";
  uint64_t size = 0;
  bool quiet = false;
  std::vector<std::string> operands;
};

CommandLine exampleCommandLine(Outcome& o) {
  std::vector<OptionRow> rows;
  rows.push_back({"name", 'n', "NAME", "what to call it",
                  [&o](const std::string&, const std::string& v) { o.name = v; }});
  rows.push_back({"size", 0, "BYTES", "how much\n(suffixes K, M, G)",
                  [&o](const std::string& option, const std::string& v) {
                    o.size = parseNumber(option, v, 0xFFFFFFFFu);
                  }});
  rows.push_back({"quiet", 'q', "", "say nothing",
                  [&o](const std::string&, const std::string&) { o.quiet = true; }, true});
  rows.push_back({"quick", 0, "", "be quick", nullptr});
  return CommandLine("demo", {"[-q] [--name NAME] [--size BYTES] FILE", "--quick"},
                     "Does a thing to FILE.\n", rows, "Exit status 0, 1 on failure.\n");
}

// Runs the example program on `args`; its body needs one operand and fails on "broken".
Outcome runExample(const std::vector<std::string>& args) {
  Outcome o;
  CommandLine line = exampleCommandLine(o);
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  line.out = open_memstream(&outText, &outSize);
  line.err = open_memstream(&errText, &errSize);
  std::vector<std::string> argv = {"demo"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  o.status = line.run(static_cast<int>(argv.size()), cargv.data(),
                      [&](const std::vector<std::string>& operands) {
                        o.operands = operands;
                        if (operands.size() != 1) throw UsageError("one FILE expected");
                        if (operands[0] == "broken")
                          throw Failure("cannot read broken: Input/output error", 4);
                        return 0;
                      });
  std::fclose(line.out);
  std::fclose(line.err);
  o.out.assign(outText, outSize);
  o.err.assign(errText, errSize);
  std::free(outText);
  std::free(errText);
  return o;
}

const char exampleUsage[] =
    "usage: demo [-q] [--name NAME] [--size BYTES] FILE\n"
    "   or: demo --quick\n";
const char exampleHelp[] =
    "usage: demo [-q] [--name NAME] [--size BYTES] FILE\n"
    "   or: demo --quick\n"
    "\n"
    "Does a thing to FILE.\n"
    "\n"
    "  -n, --name NAME   what to call it\n"
    "      --size BYTES  how much\n"
    "                    (suffixes K, M, G)\n"
    "  -q, --quiet       say nothing\n"
    "      --quick       be quick\n"
    "  -h, --help        show this text and exit\n"
    "      --version     show the version and the licence and exit\n"
    "\n"
    "Exit status 0, 1 on failure.\n";

struct LineRow {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;
  const char* errFirstLine;  // the first line of standard error, without its line end
};

const LineRow lineRows[] = {
    {"Help", {"--help"}, 0, exampleHelp, ""},
    {"ShortHelp", {"-h"}, 0, exampleHelp, ""},
    {"HelpWithoutTheOperand", {"-q", "--help"}, 0, exampleHelp, ""},
    {"Version", {"--version"}, 0, nullptr, ""},
    {"Operand", {"file"}, 0, "", ""},
    {"OptionsAfterTheOperand", {"file", "--size", "1K"}, 0, "", ""},
    {"DoubleDashEndsOptions", {"--", "--size"}, 0, "", ""},
    {"Cluster", {"-qq", "-nx", "file"}, 0, "", ""},
    {"EqualsForm", {"--size=0x10", "file"}, 0, "", ""},
    {"Abbreviation", {"--na", "x", "file"}, 0, "", ""},
    {"FlagWithoutApply", {"--quick", "file"}, 0, "", ""},
    {"Failure", {"broken"}, 4, "", "demo: cannot read broken: Input/output error"},
    {"NoOperand", {}, 2, "", "demo: one FILE expected"},
    {"UnknownLong", {"--bogus=1", "file"}, 2, "", "demo: unknown option '--bogus'"},
    {"UnknownShort", {"-qxy", "file"}, 2, "", "demo: unknown option '-x'"},
    {"Ambiguous", {"--qui", "file"}, 2, "", "demo: ambiguous option '--qui' (--quiet, --quick)"},
    {"MissingLongValue", {"file", "--name"}, 2, "", "demo: --name needs a value"},
    {"MissingShortValue", {"file", "-n"}, 2, "", "demo: -n needs a value"},
    {"ValueOfAFlag", {"--quiet=yes", "file"}, 2, "", "demo: --quiet takes no value"},
    {"Twice", {"--name", "a", "--name", "b", "file"}, 2, "", "demo: --name given more than once"},
    {"BadNumber", {"--size", "12Q", "file"}, 2, "", "demo: --size: not a number: '12Q'"},
    {"NumberOutOfRange",
     {"--size", "4G", "file"},
     2,
     "",
     "demo: --size: 4G is out of range (at most 4294967295)"},
};

class CommandLineTest : public ::testing::TestWithParam<LineRow> {};

TEST_P(CommandLineTest, SpeaksTheToolsDialect) {
  const LineRow& row = GetParam();
  const Outcome o = runExample(row.args);
  EXPECT_EQ(o.status, row.status) << o.err;
  if (row.out) {
    EXPECT_EQ(o.out, row.out);
  }
  const std::string firstLine = o.err.substr(0, o.err.find('\n'));
  EXPECT_EQ(firstLine, row.errFirstLine) << o.err;
  if (row.status == 2) {
    // The one line, the short usage and the pointer to --help; nothing on standard output.
    EXPECT_EQ(o.err, std::string(row.errFirstLine) + "\n" + exampleUsage +
                         "Try 'demo --help' for more information.\n");
    EXPECT_EQ(o.out, "");
  } else if (row.status != 0) {
    EXPECT_EQ(o.err, std::string(row.errFirstLine) + "\n");  // one line, nothing else
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTest, ::testing::ValuesIn(lineRows), RowName());

TEST(CommandLine, VersionIsTheProgramThePackageAndTheLicence) {
  const Outcome o = runExample({"--version"});
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> l;
    for (size_t at = 0; at < o.out.size();) {
      const size_t end = o.out.find('\n', at);
      l.push_back(o.out.substr(at, end - at));
      at = end == std::string::npos ? o.out.size() : end + 1;
    }
    return l;
  }();
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_EQ(lines[0], "demo (ombrel) " OMBREL_VERSION);
  EXPECT_EQ(lines[1].rfind("Copyright ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("License MIT", 0), 0u) << lines[2];
  EXPECT_EQ(o.out.back(), '\n');
}

// The values reach the options and the operands the body, in any order on the line.
TEST(CommandLine, AppliesValuesAndKeepsOperandsInOrder) {
  const Outcome o = runExample({"-q", "first", "--size=2K", "--name", "x", "--", "-n"});
  EXPECT_EQ(o.status, 2);  // two operands: the body refuses them
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.size, 2048u);
  EXPECT_EQ(o.name, "x");
  EXPECT_EQ(o.operands, (std::vector<std::string>{"first", "-n"}));
}

}  // namespace
}  // namespace ombrel_test
