// What the command-line programs share: one option table that makes the usage and help texts
// and drives getopt_long, --help and --version, the two kinds of error and how they are
// printed, one grammar for sizes and addresses and one hexadecimal form. Files are read and
// written through file_io.h.
// Linked statically into the product's tools and the board emulator.
//
// The dialect every program speaks:
//   -h, --help   the help on standard output, exit status 0; no line of it is wider than
//                HELP_WIDTH (a text given wider is filled again to fit)
//   --version    "PROG (ombrel) VERSION", the copyright line and the licence line, exit 0
//                (either of the two that cannot be written, to a full disk say: exit 1)
//   a bad command line: "PROG: what", the short usage and "Try 'PROG --help' for more
//                information." on standard error, exit status 2; the usage follows an error of
//                the call's form only (an unknown option, a missing value, operands or options
//                that do not go together), and a bad value of an option or operand (a number
//                that is none, an address that cannot be) gets its error and the pointer to
//                --help alone
//   a failure:   one line "PROG: what: why" on standard error, the failure's exit status
//   both come after everything the program wrote before to its own streams, which are
//   flushed first: in a log of both streams the error is the last line
#ifndef OMBREL_TOOLS_COMMAND_LINE_H
#define OMBREL_TOOLS_COMMAND_LINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {
namespace tool {

// A bad command line: "PROG: what", the short usage and the pointer to --help; exit status 2.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& what) : UsageError(what, true) {}
  // Whether the short usage follows the error: the form of the call was wrong.
  bool showsUsage() const { return showsUsage_; }

 protected:
  UsageError(const std::string& what, bool showsUsage)
      : std::runtime_error(what), showsUsage_(showsUsage) {}

 private:
  bool showsUsage_;
};

// A bad value in a call of the right form: "PROG: what" and the pointer to --help, without the
// usage; exit status 2. What an option's row throws while it takes its value is one of these.
struct BadValue : UsageError {
  explicit BadValue(const std::string& what) : UsageError(what, false) {}
};

// A failure while doing what the command line asks (a file that cannot be read, say): one line
// "PROG: what" on standard error, and `status()` as the exit status (1 unless said otherwise).
struct Failure : std::runtime_error {
  explicit Failure(const std::string& what, int status = 1)
      : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The exit status of a bad command line.
const int USAGE_STATUS = 2;

// The widest line of a help text: it fits a terminal of 80 columns.
const size_t HELP_WIDTH = 79;

// The forms parseNumber accepts, as the help texts and its own error say them.
extern const char* const NUMBER_FORMS;

// The whole of `text` as a number of at most `max`: decimal, or hexadecimal after "0x" or "0X",
// optionally followed by a suffix k or K, m or M, g or G, or KiB, MiB, GiB (times 1024, 1024^2,
// 1024^3; a power of ten is never meant). A BadValue naming `option` and NUMBER_FORMS for
// anything else, and one naming `option` and `max` for a value (suffix applied) above `max`.
uint64_t parseNumber(const std::string& option, const std::string& text, uint64_t max);

// "0x%08X": the one form of addresses and PROM words in every message.
std::string hex32(uint32_t value);

// One command-line option: its long name (without "--"), an optional short letter, the name of
// its value in the help ("" when it takes none), its help text (lines after the first are
// indented under it), and what it does with its value. An option given twice is a usage error
// unless it is `repeatable`.
struct OptionRow {
  using Apply = std::function<void(const std::string& option, const std::string& value)>;
  OptionRow() = default;
  OptionRow(std::string name, char shortName, std::string value, std::string help, Apply apply,
            bool repeatable = false)
      : name(std::move(name)),
        shortName(shortName),
        value(std::move(value)),
        help(std::move(help)),
        apply(std::move(apply)),
        repeatable(repeatable) {}

  std::string name;
  char shortName = 0;
  std::string value;
  std::string help;
  Apply apply;
  bool repeatable = false;
};

class CommandLine {
 public:
  // `program` names the program in every message; `synopsis` is its usage lines without the
  // leading "usage: PROG " (several alternatives one per line); `description` comes between the
  // usage and the options in the help, `epilogue` after them. Each ends with a line end or is
  // empty. -h/--help and --version are added to `rows`.
  CommandLine(std::string program, std::vector<std::string> synopsis, std::string description,
              std::vector<OptionRow> rows, std::string epilogue);

  const std::string& program() const { return program_; }
  // "usage: PROG ...", one line per synopsis, continuations aligned under the first.
  std::string usageText() const;
  // The usage, the description, one line per option and the epilogue.
  std::string helpText() const;
  // "PROG (ombrel) VERSION", then the copyright and the licence lines.
  std::string versionText() const;

  // Reads the options of `argv` with getopt_long (options and operands may be mixed; "--" ends
  // the options), applying each row as it comes. Returns false when --help or --version was
  // given and has been answered on `out`. Throws UsageError (a BadValue for whatever a row
  // throws while it takes its value), and a Failure (status 1) when that answer cannot be
  // written. The operands are left in `operands()`.
  bool parse(int argc, char** argv);
  const std::vector<std::string>& operands() const { return operands_; }
  // Whether the option `name` (long name) was given.
  bool given(const std::string& name) const;

  // Prints a usage error as the dialect says on `err` and returns USAGE_STATUS: with the short
  // usage, or (a bad value) with the pointer to --help alone.
  int usageError(const std::string& what) const;
  int badValue(const std::string& what) const;
  // Prints "PROG: what" on `err`. Both flush every output stream of the process first.
  void printFailure(const std::string& what) const;

  // The whole of a program's main: parse, then `body` with the operands; help and version
  // answered (0), a UsageError printed as a usage error (2, the usage shown as it says), a
  // Failure as its one line with its
  // status, any other exception as a failure line with status 1. `body`'s result is returned.
  int run(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& body);

  // Where help and version go, and where errors go (the process's streams unless set).
  FILE* out = stdout;
  FILE* err = stderr;

 private:
  // Writes `text`, --help's or --version's answer, to `out`: a Failure when it cannot.
  void answer(const std::string& text, const std::string& what) const;

  std::string program_;
  std::vector<std::string> synopsis_;
  std::string description_;
  std::string epilogue_;
  std::vector<OptionRow> rows_;
  std::vector<bool> seen_;
  std::vector<std::string> operands_;
};

}  // namespace tool
}  // namespace ombrel

#endif  // OMBREL_TOOLS_COMMAND_LINE_H
