#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <utility>

#ifndef OMBREL_VERSION
#error "OMBREL_VERSION must be defined (the project's version)"
#endif
#ifndef OMBREL_COPYRIGHT
#error "OMBREL_COPYRIGHT must be defined (the copyright line of the licence)"
#endif
#ifndef OMBREL_LICENSE
#error "OMBREL_LICENSE must be defined (the licence's name)"
#endif

namespace ombrel {
namespace tool {

namespace {

// Long options are numbered from here in getopt_long's table, above any character, so that
// optopt tells a long option from a short one.
const int LONG_BASE = 256;

// The option column of the help is at least this wide.
const size_t MIN_OPTION_COLUMN = 20;

std::string optionColumn(const OptionRow& row) {
  std::string left = "  ";
  left += row.shortName ? std::string("-") + row.shortName + ", " : std::string("    ");
  left += "--" + row.name;
  if (!row.value.empty()) left += " " + row.value;
  return left;
}

}  // namespace

uint64_t parseNumber(const std::string& option, const std::string& text, uint64_t max) {
  const auto notANumber = [&]() { return UsageError(option + ": not a number: '" + text + "'"); };
  const auto outOfRange = [&]() {
    return UsageError(option + ": " + text + " is out of range (at most " + std::to_string(max) +
                      ")");
  };
  size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  size_t end = text.size();
  unsigned shift = 0;
  if (end > i) {
    switch (text[end - 1]) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
    }
    if (shift) --end;
  }
  if (i == end) throw notANumber();
  uint64_t value = 0;
  for (; i < end; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      throw notANumber();
    }
    if (value > (max - digit) / base) throw outOfRange();
    value = value * base + digit;
  }
  if (value > (max >> shift)) throw outOfRange();
  return value << shift;
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// ---- the option table ----

CommandLine::CommandLine(std::string program, std::vector<std::string> synopsis,
                         std::string description, std::vector<OptionRow> rows, std::string epilogue)
    : program_(std::move(program)),
      synopsis_(std::move(synopsis)),
      description_(std::move(description)),
      epilogue_(std::move(epilogue)),
      rows_(std::move(rows)) {
  OptionRow help;
  help.name = "help";
  help.shortName = 'h';
  help.help = "show this text and exit";
  help.repeatable = true;
  rows_.push_back(help);
  OptionRow version;
  version.name = "version";
  version.help = "show the version and the licence and exit";
  version.repeatable = true;
  rows_.push_back(version);
}

std::string CommandLine::usageText() const {
  std::string text;
  const std::string first = "usage: " + program_ + " ";
  const std::string indent(first.size(), ' ');
  for (size_t i = 0; i < synopsis_.size(); ++i) {
    // A synopsis line holding line ends continues under its first line.
    std::string line = synopsis_[i];
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 1))
      line.insert(at + 1, indent);
    text += (i == 0 ? first : "   or: " + program_ + " ") + line + "\n";
  }
  return text;
}

std::string CommandLine::helpText() const {
  std::string text = usageText();
  if (!description_.empty()) text += "\n" + description_;
  text += "\n";
  size_t width = MIN_OPTION_COLUMN;
  for (const OptionRow& row : rows_) width = std::max(width, optionColumn(row).size() + 2);
  for (const OptionRow& row : rows_) {
    std::string left = optionColumn(row);
    left.resize(width, ' ');
    std::string help = row.help;
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
      help.insert(at + 1, std::string(width, ' '));
    text += left + help + "\n";
  }
  if (!epilogue_.empty()) text += "\n" + epilogue_;
  return text;
}

std::string CommandLine::versionText() const {
  return program_ + " (ombrel) " OMBREL_VERSION "\n" OMBREL_COPYRIGHT "\n" +
         "License " OMBREL_LICENSE ": free to use, change and pass on, with NO WARRANTY; see " +
         "LICENSE.\n";
}

bool CommandLine::given(const std::string& name) const {
  for (size_t i = 0; i < rows_.size() && i < seen_.size(); ++i)
    if (rows_[i].name == name) return seen_[i];
  return false;
}

bool CommandLine::parse(int argc, char** argv) {
  std::vector<option> table;
  std::string shorts = ":";  // a missing value is told apart from an unknown option
  for (size_t i = 0; i < rows_.size(); ++i) {
    const OptionRow& row = rows_[i];
    table.push_back(option{row.name.c_str(), row.value.empty() ? no_argument : required_argument,
                           nullptr, LONG_BASE + static_cast<int>(i)});
    if (row.shortName) {
      shorts += row.shortName;
      if (!row.value.empty()) shorts += ':';
    }
  }
  table.push_back(option{nullptr, 0, nullptr, 0});

  seen_.assign(rows_.size(), false);
  operands_.clear();
  bool help = false;
  bool version = false;
  const auto nameOf = [&](int code) {
    if (code >= LONG_BASE) return "--" + rows_[static_cast<size_t>(code - LONG_BASE)].name;
    return std::string("-") + static_cast<char>(code);
  };
  const auto rowOf = [&](int code) -> size_t {
    if (code >= LONG_BASE) return static_cast<size_t>(code - LONG_BASE);
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].shortName == code) return i;
    return rows_.size();
  };

  opterr = 0;  // every error is reported here, in the program's words
  optind = 0;  // a fresh scan, also when a process parses more than one command line
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), table.data(), nullptr);
    if (c == -1) break;
    if (c == ':') throw UsageError(nameOf(optopt) + " needs a value");
    if (c == '?') {
      if (optopt >= LONG_BASE) throw UsageError(nameOf(optopt) + " takes no value");
      if (optopt > 0) throw UsageError("unknown option '-" + std::string(1, char(optopt)) + "'");
      std::string written = argv[optind - 1];
      written = written.substr(0, written.find('='));
      std::string candidates;
      for (const OptionRow& row : rows_)
        if (written.size() > 2 && ("--" + row.name).compare(0, written.size(), written) == 0)
          candidates += (candidates.empty() ? "" : ", ") + ("--" + row.name);
      if (candidates.find(',') != std::string::npos)
        throw UsageError("ambiguous option '" + written + "' (" + candidates + ")");
      throw UsageError("unknown option '" + written + "'");
    }
    const size_t i = rowOf(c);
    if (i >= rows_.size()) throw UsageError("unknown option '" + nameOf(c) + "'");
    const OptionRow& row = rows_[i];
    const std::string name = "--" + row.name;
    if (seen_[i] && !row.repeatable) throw UsageError(name + " given more than once");
    seen_[i] = true;
    if (row.name == "help" && i + 2 == rows_.size()) {
      help = true;
    } else if (row.name == "version" && i + 1 == rows_.size()) {
      version = true;
    } else if (row.apply) {
      row.apply(name, optarg ? optarg : "");
    }
  }
  for (int i = optind; i < argc; ++i) operands_.push_back(argv[i]);
  if (help) {
    std::fputs(helpText().c_str(), out);
    return false;
  }
  if (version) {
    std::fputs(versionText().c_str(), out);
    return false;
  }
  return true;
}

int CommandLine::usageError(const std::string& what) const {
  std::fprintf(err, "%s: %s\n%sTry '%s --help' for more information.\n", program_.c_str(),
               what.c_str(), usageText().c_str(), program_.c_str());
  return USAGE_STATUS;
}

void CommandLine::printFailure(const std::string& what) const {
  std::fprintf(err, "%s: %s\n", program_.c_str(), what.c_str());
}

int CommandLine::run(int argc, char** argv,
                     const std::function<int(const std::vector<std::string>&)>& body) {
  try {
    if (!parse(argc, argv)) return 0;
    return body(operands_);
  } catch (const UsageError& e) {
    return usageError(e.what());
  } catch (const Failure& e) {
    printFailure(e.what());
    return e.status();
  } catch (const std::exception& e) {
    printFailure(e.what());
    return 1;
  }
}

}  // namespace tool
}  // namespace ombrel
