// The command-line module the tools share: the number grammar, the hexadecimal form, and a
// small program's command line through CommandLine::run, with what it prints where and the
// exit status.
#include "tools/common/command_line.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/test_common.h"

namespace ombrel_test {
// Checks the tools' shared command-line module from its table rows and a few single tests. Number
// texts go straight to parseNumber, while argument lists go through runExample, which builds the
// example program, runs it on in-memory streams and hands back an Outcome. The option callbacks
// and the body write into that Outcome by reference, so it has to outlive the CommandLine that
// uses it. Help wrapping is checked on the returned text without a run, and the last suite sends
// an answer into a pipe nobody reads. The expected messages are whole texts, so a change of
// wording in the module has to be made here too.
inline namespace {

using ombrel::tool::BadValue;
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
  // The largest value accepted, itself included: "4M" passes with a maximum of 4u << 20.
  uint64_t max;
  uint64_t value;     // when `error` is null
  // For a text that is not a number, the row holds only the part up to the closing quote, and the
  // test appends NUMBER_FORMS_TAIL. Range errors are written out in full.
  const char* error;  // the UsageError's whole text, or null
};

// In decimal 4294967295, the figure the range errors quote. "4G" is 4 * 2^30 = 4294967296, just
// one too many.
const uint64_t U32 = 0xFFFFFFFFu;
const uint64_t U64 = UINT64_MAX;

// What follows "not a number: 'TEXT'" in the error: the forms that are numbers.
const std::string NUMBER_FORMS_TAIL =
    "; a number is decimal or 0x-prefixed hexadecimal, with an optional suffix k, m or g (also "
    "written K, M, G or KiB, MiB, GiB) for times 1024, 1024^2 or 1024^3: 1048576, 0x100000, 1m "
    "and 1MiB are the same";

// Two rows guard against wrapping in 64 bits. 0x400000000000000G is 2^58 * 2^30 = 2^88, and
// 18446744073709551616 is 2^64; both leave 0 in a uint64_t, so a check of the maximum made only on
// the finished product would accept them. The 3G rows use 3ull because 3 << 30 does not fit a
// signed 32-bit int.
const NumberRow numberRows[] = {
    {"Decimal", "4096", U32, 4096, nullptr},
    {"Zero", "0", U32, 0, nullptr},
    {"LowerHex", "0x1f8b", U32, 0x1F8B, nullptr},
    {"UpperHex", "0X1F8B", U32, 0x1F8B, nullptr},
    {"Kilo", "2K", U32, 2048, nullptr},
    {"Mega", "2M", U32, 2u << 20, nullptr},
    {"Giga", "3G", U32, 3ull << 30, nullptr},
    {"LowerCaseKilo", "2k", U32, 2048, nullptr},
    {"LowerCaseMega", "1m", U32, 1u << 20, nullptr},
    {"LowerCaseGiga", "1g", U32, 1u << 30, nullptr},
    {"KiB", "2KiB", U32, 2048, nullptr},
    {"MiB", "64MiB", U32, 64u << 20, nullptr},
    {"GiB", "3GiB", U32, 3ull << 30, nullptr},
    {"HexWithSuffix", "0x10K", U32, 16 * 1024, nullptr},
    {"HexWithKiB", "0x10KiB", U32, 16 * 1024, nullptr},
    {"HexEndingInB", "0x1B", U32, 0x1B, nullptr},  // B is a digit there, not a unit
    {"LargestOfAType", "0xFFFFFFFF", U32, U32, nullptr},
    {"Largest64Bit", "18446744073709551615", U64, U64, nullptr},
    {"SuffixUpToTheLimit", "4M", 4u << 20, 4u << 20, nullptr},
    {"Empty", "", U32, 0, "--n: not a number: ''"},
    {"BareHexPrefix", "0x", U32, 0, "--n: not a number: '0x'"},
    {"BareSuffix", "K", U32, 0, "--n: not a number: 'K'"},
    {"BareUnit", "MiB", U32, 0, "--n: not a number: 'MiB'"},
    {"HexPrefixAndSuffix", "0xk", U32, 0, "--n: not a number: '0xk'"},
    {"Negative", "-1", U32, 0, "--n: not a number: '-1'"},
    {"Blank", " 1", U32, 0, "--n: not a number: ' 1'"},
    {"BlankBeforeTheSuffix", "1 K", U32, 0, "--n: not a number: '1 K'"},
    {"PowerOfTenUnit", "1MB", U32, 0, "--n: not a number: '1MB'"},
    {"LowerCaseUnit", "2kib", U32, 0, "--n: not a number: '2kib'"},
    {"UnitWithoutI", "2KB", U32, 0, "--n: not a number: '2KB'"},
    {"Fraction", "1.5M", U32, 0, "--n: not a number: '1.5M'"},
    {"UnknownSuffix", "12Q", U32, 0, "--n: not a number: '12Q'"},
    {"TwoSuffixes", "1KK", U32, 0, "--n: not a number: '1KK'"},
    {"HexDigitInDecimal", "12ab", U32, 0, "--n: not a number: '12ab'"},
    {"OverTheMaximum", "4294967296", U32, 0,
     "--n: 4294967296 is out of range (at most 4294967295)"},
    {"SuffixOverTheMaximum", "4G", U32, 0, "--n: 4G is out of range (at most 4294967295)"},
    {"UnitOverTheMaximum", "4GiB", U32, 0, "--n: 4GiB is out of range (at most 4294967295)"},
    {"SuffixPast64Bits", "0x400000000000000G", U64, 0,
     "--n: 0x400000000000000G is out of range (at most 18446744073709551615)"},
    {"Past64Bits", "18446744073709551616", U64, 0,
     "--n: 18446744073709551616 is out of range (at most 18446744073709551615)"},
    {"SmallMaximum", "0x10000", 0xFFFF, 0, "--n: 0x10000 is out of range (at most 65535)"},
};

class NumberTest : public ::testing::TestWithParam<NumberRow> {};

// One body serves both kinds of row, and the row's `error` decides which. The option name "--n" is
// passed in only so that the message can begin with it.
TEST_P(NumberTest, ParsesOrRefusesNamingTheOption) {
  const NumberRow& row = GetParam();
  if (!row.error) {
    EXPECT_EQ(parseNumber("--n", row.text, row.max), row.value);
    return;
  }
  // The exception is caught by hand, not with EXPECT_THROW, because its text and its showsUsage()
  // flag are checked as well. Reaching ADD_FAILURE means that a bad text was accepted, and the
  // value it gave is printed.
  try {
    const uint64_t value = parseNumber("--n", row.text, row.max);
    ADD_FAILURE() << "accepted as " << value;
  } catch (const UsageError& e) {
    EXPECT_FALSE(e.showsUsage()) << "a number that is none is a bad value, not a call's form";
    std::string expected = row.error;
    // The list of valid forms follows only a text that cannot be read as a number. A number that
    // is too large gets the limit instead, so its expected text stays as the row has it.
    if (expected.find(": not a number: ") != std::string::npos) expected += NUMBER_FORMS_TAIL;
    EXPECT_EQ(e.what(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Numbers, NumberTest, ::testing::ValuesIn(numberRows), RowName());

// The width is fixed: small values are padded with zeros to eight digits, and the x of the prefix
// stays lower case while the digits are upper case.
TEST(Hex32, EightUpperCaseDigits) {
  EXPECT_EQ(hex32(0), "0x00000000");
  EXPECT_EQ(hex32(0x100000), "0x00100000");
  EXPECT_EQ(hex32(0xFFFFFFFFu), "0xFFFFFFFF");
  EXPECT_EQ(hex32(0x1f8b0800), "0x1F8B0800");
}

// ---- a program's command line ----

// What a small program with three options saw, and what it printed.
struct Outcome {
  // No row expects -1, so a status that was never assigned cannot pass for a result.
  int status = -1;
  std::string out;
  std::string err;
  // A value no test passes to --name, which keeps "never set" apart from any name given.
  std::string name = "-";
  uint64_t size = 0;
  bool quiet = false;
  std::vector<std::string> operands;
};

// The callbacks keep a reference to `o`, not a copy. The caller must keep `o` alive and in place
// for as long as the returned CommandLine may run.
CommandLine exampleCommandLine(Outcome& o) {
  std::vector<OptionRow> rows;
  rows.push_back({"name", 'n', "NAME", "what to call it",
                  [&o](const std::string& option, const std::string& v) {
                    // This throws UsageError, yet the row ValueTheRowRefuses expects no short
                    // usage after it: an error from an option's callback counts as a bad value,
                    // whereas the same type thrown by the body brings the usage.
                    if (v.empty()) throw UsageError(option + " needs a name, not an empty text");
                    o.name = v;
                  }});
  // The 0 means there is no short letter, and the help leaves that column blank. The line break in
  // the description is kept, with the second line set under the first.
  rows.push_back({"size", 0, "BYTES", "how much\n(suffixes K, M, G)",
                  [&o](const std::string& option, const std::string& v) {
                    o.size = parseNumber(option, v, 0xFFFFFFFFu);
                  }});
  // The final true lets the flag be repeated: the Cluster row passes "-qq" and succeeds, while
  // --name, which lacks it, is refused the second time.
  rows.push_back({"quiet", 'q', "", "say nothing",
                  [&o](const std::string&, const std::string&) { o.quiet = true; }, true});
  // With no callback the option is accepted and has no effect here. Its name shares "qui" with
  // --quiet, which is what makes "--qui" ambiguous.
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
  // open_memstream allocates the buffer and updates the pointer and size on a flush or close, so
  // outText and outSize may be read only after the fclose below.
  line.out = open_memstream(&outText, &outSize);
  line.err = open_memstream(&errText, &errSize);
  std::vector<std::string> argv = {"demo"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // run wants writable char pointers, as main gets them. They point into the strings of `argv`, so
  // that vector must not grow or change from here on. An empty argument works too, since &a[0] is
  // then its terminator.
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  o.status = line.run(static_cast<int>(argv.size()), cargv.data(),
                      [&](const std::vector<std::string>& operands) {
                        // Recorded before any check, so that a test can see the operands even when
                        // the body refuses them.
                        o.operands = operands;
                        if (operands.size() != 1) throw UsageError("one FILE expected");
                        // rfind with position 0 looks only at the start, so this asks whether the
                        // operand begins with a colon. BadValue gives status 2 without the short
                        // usage, unlike the UsageError above.
                        if (operands[0].rfind(':', 0) == 0)
                          throw BadValue("not a FILE: '" + operands[0] + "'");
                        if (operands[0] == "broken")
                          throw Failure("cannot read broken: Input/output error", 4);
                        return 0;
                      });
  std::fclose(line.out);
  std::fclose(line.err);
  // The size is passed along so that the text is taken whole, even if it held a null byte. The
  // buffers come from malloc and are freed here once copied.
  o.out.assign(outText, outSize);
  o.err.assign(errText, errSize);
  std::free(outText);
  std::free(errText);
  return o;
}

const char exampleUsage[] =
    "usage: demo [-q] [--name NAME] [--size BYTES] FILE\n"
    "   or: demo --quick\n";
// The options come in the order of their rows, followed by --help and --version, which the module
// adds itself. The descriptions start two columns after the longest option, "--size BYTES": 2 + 4
// + 12 + 2 = 20 columns in.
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
  // Null leaves standard output unchecked; the Version row uses it, as that text has a test of its
  // own.
  const char* out;
  const char* errFirstLine;  // the first line of standard error, without its line end
  // Status 2: the short usage follows (the call's form is wrong), or only the pointer to --help
  // does (a value is).
  bool usage = true;
};

// The help rows give no FILE and still expect 0, so the answer has to come before the body runs.
// In "-qxy" the q is taken and only x is named as unknown, and "--bogus=1" is reported without its
// value.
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
    {"BadNumber",
     {"--size", "12Q", "file"},
     2,
     "",
     "demo: --size: not a number: '12Q'; a number is decimal or 0x-prefixed hexadecimal, with an "
     "optional suffix k, m or g (also written K, M, G or KiB, MiB, GiB) for times 1024, 1024^2 "
     "or 1024^3: 1048576, 0x100000, 1m and 1MiB are the same",
     false},
    {"NumberOutOfRange",
     {"--size", "4G", "file"},
     2,
     "",
     "demo: --size: 4G is out of range (at most 4294967295)",
     false},
    // Whatever an option's row refuses is a bad value, whichever error it throws.
    {"ValueTheRowRefuses",
     {"--name=", "file"},
     2,
     "",
     "demo: --name needs a name, not an empty text",
     false},
    {"OperandOfTheRightFormWithABadValue", {":x"}, 2, "", "demo: not a FILE: ':x'", false},
};

class CommandLineTest : public ::testing::TestWithParam<LineRow> {};

TEST_P(CommandLineTest, SpeaksTheToolsDialect) {
  const LineRow& row = GetParam();
  const Outcome o = runExample(row.args);
  EXPECT_EQ(o.status, row.status) << o.err;
  if (row.out) {
    EXPECT_EQ(o.out, row.out);
  }
  // With no line end, find returns npos and substr takes the whole text, so empty output gives an
  // empty first line.
  const std::string firstLine = o.err.substr(0, o.err.find('\n'));
  EXPECT_EQ(firstLine, row.errFirstLine) << o.err;
  if (row.status == 2) {
    // The one line, the short usage after an error of form, and the pointer to --help; nothing
    // on standard output.
    EXPECT_EQ(o.err, std::string(row.errFirstLine) + "\n" + (row.usage ? exampleUsage : "") +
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
  // Splits the output at its line ends. A final line end adds no empty entry, so three lines count
  // as 3 with or without it; the last check of the test covers that line end.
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
  // Only the beginnings of these two lines are fixed, so the rest of them may change without
  // breaking the test.
  EXPECT_EQ(lines[1].rfind("Copyright ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("License MIT", 0), 0u) << lines[2];
  EXPECT_EQ(o.out.back(), '\n');
}

// The values reach the options and the operands the body, in any order on the line.
TEST(CommandLine, AppliesValuesAndKeepsOperandsInOrder) {
  // After "--" the "-n" is an operand, not the option that needs a value. "first" stands between
  // options and keeps its place ahead of it.
  const Outcome o = runExample({"-q", "first", "--size=2K", "--name", "x", "--", "-n"});
  EXPECT_EQ(o.status, 2);  // two operands: the body refuses them
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.size, 2048u);
  EXPECT_EQ(o.name, "x");
  EXPECT_EQ(o.operands, (std::vector<std::string>{"first", "-n"}));
}

// ---- help texts wider than a terminal ----

// A program whose texts are written wider than HELP_WIDTH, in every place the help takes one.
CommandLine wideCommandLine() {
  // The callbacks are null because this program is never run; only its help text is asked for.
  std::vector<OptionRow> rows;
  rows.push_back({"capacity", 0, "BYTES",
                  "size of the erased image that the archive is stored in, every byte 0xFF "
                  "outside the span (default 64MiB)",
                  nullptr});
  rows.push_back({"quiet", 'q', "", "say nothing", nullptr});
  return CommandLine(
      "wide",
      {"[--capacity BYTES] [--quiet] [--format bin|hex] [--layout FILE] (--first FILE | "
       "--second FILE [--at ADDR]) -o OUT SOURCE"},
      "Does a thing to SOURCE that takes a long sentence to say, longer than any terminal line,\n"
      "and says \"what it did\" in the end.\n"
      "\n"
      "A short paragraph stays as written.\n",
      rows,
      "Exit status:\n"
      "  0  done, and everything that was asked for was done, which takes more than a line to "
      "say\n"
      "  1  failed\n"
      "  128+N  stopped by signal N, after everything was put back as it was before the start\n");
}

// Line breaks inside a refilled paragraph are dropped, so "terminal line," and "and says" end up
// on one line. The indentation of what follows comes from the text before it: 12 columns for
// "usage: wide ", 5 for "  0  " and 9 for "  128+N  ".
const char wideHelp[] =
    "usage: wide [--capacity BYTES] [--quiet] [--format bin|hex] [--layout FILE]\n"
    "            (--first FILE | --second FILE [--at ADDR]) -o OUT SOURCE\n"
    "\n"
    "Does a thing to SOURCE that takes a long sentence to say, longer than any\n"
    "terminal line, and says \"what it did\" in the end.\n"
    "\n"
    "A short paragraph stays as written.\n"
    "\n"
    "      --capacity BYTES  size of the erased image that the archive is stored in,\n"
    "                        every byte 0xFF outside the span (default 64MiB)\n"
    "  -q, --quiet           say nothing\n"
    "  -h, --help            show this text and exit\n"
    "      --version         show the version and the licence and exit\n"
    "\n"
    "Exit status:\n"
    "  0  done, and everything that was asked for was done, which takes more than a\n"
    "     line to say\n"
    "  1  failed\n"
    "  128+N  stopped by signal N, after everything was put back as it was before\n"
    "         the start\n";

// Each paragraph too wide is filled again under its indentation: the synopsis broken where no
// bracket is open, a list entry's text under its text, an option's under its column.
TEST(CommandLine, HelpWiderThanATerminalIsFilledToFit) {
  const CommandLine line = wideCommandLine();
  EXPECT_EQ(line.helpText(), wideHelp);
  for (const std::string& l : [&] {
         std::vector<std::string> lines;
         const std::string help = line.helpText();
         for (size_t at = 0, end; at < help.size(); at = end + 1) {
           end = help.find('\n', at);
           lines.push_back(help.substr(at, end - at));
         }
         return lines;
       }())
    EXPECT_LE(l.size(), ombrel::tool::HELP_WIDTH) << l;
}

// ---- an answer that cannot be written ----

struct AnswerRow {
  const char* name;
  const char* option;
  // How the error message names the answer that could not be written.
  const char* what;
};

const AnswerRow answerRows[] = {
    {"Help", "--help", "the help"},
    {"Version", "--version", "the version"},
};

class UnwrittenAnswerTest : public ::testing::TestWithParam<AnswerRow> {};

// Into a pipe whose reader has gone (SIGPIPE ignored, so that the write fails with EPIPE):
// exit 1 and a line that says so, as a full disk would give.
TEST_P(UnwrittenAnswerTest, ExitsOneAndSaysWhy) {
  const AnswerRow& row = GetParam();
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[0]);
  // By default SIGPIPE would end the whole test process at the first write. The old handler is
  // kept so that later tests get it back.
  void (*const savedPipe)(int) = ::signal(SIGPIPE, SIG_IGN);
  Outcome o;
  CommandLine line = exampleCommandLine(o);
  // The stream now owns the descriptor, and closing the stream closes it. Output to a pipe is
  // normally buffered, so run must flush and check the result before it returns, or the lost text
  // would go unnoticed.
  line.out = ::fdopen(pipeEnds[1], "w");
  char* errText = nullptr;
  size_t errSize = 0;
  line.err = open_memstream(&errText, &errSize);
  std::vector<std::string> argv = {"demo", row.option};
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  // The body would return 0, so a status of 1 can come only from the failed answer.
  const int status = line.run(2, cargv.data(), [](const std::vector<std::string>&) { return 0; });
  // Closed while SIGPIPE is still ignored, since closing may try again to write what is left in
  // the buffer.
  std::fclose(line.out);
  ::signal(SIGPIPE, savedPipe);
  std::fclose(line.err);
  const std::string err(errText, errSize);
  std::free(errText);
  EXPECT_EQ(status, 1);
  // The reason is taken from strerror and not spelled out, because its wording depends on the C
  // library.
  EXPECT_EQ(err, "demo: cannot write " + std::string(row.what) +
                     " to standard output: " + std::strerror(EPIPE) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Answers, UnwrittenAnswerTest, ::testing::ValuesIn(answerRows), RowName());

}  // namespace
}  // namespace ombrel_test
