#include "tools/common/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/descriptor.h"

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

// ---- filling help texts to HELP_WIDTH ----
//
// A text that fits is kept as its program wrote it; a paragraph with a line too wide is filled
// again, word by word, under the indentation it had.

// The lines of `text`, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The words of `text`, split at spaces and line ends but not inside double quotes: a quoted
// text stays on one line.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  bool quoteOpen = false;
  for (size_t at = 0; at < text.size();) {
    at = text.find_first_not_of(" \n", at);
    if (at == std::string::npos) break;
    const size_t end = std::min(text.find_first_of(" \n", at), text.size());
    const std::string word = text.substr(at, end - at);
    if (quoteOpen)
      words.back() += " " + word;
    else
      words.push_back(word);
    if (std::count(word.begin(), word.end(), '"') % 2 == 1) quoteOpen = !quoteOpen;
    at = end;
  }
  return words;
}

// `words` filled into lines of at most HELP_WIDTH characters, each ended by a line end: the first
// line begins with `first`, the others with `next`. A word too long for any line stands alone.
std::string fill(const std::vector<std::string>& words, const std::string& first,
                 const std::string& next) {
  std::string text;
  std::string line = first;
  bool lineHasWords = false;
  for (const std::string& word : words) {
    if (lineHasWords && line.size() + 1 + word.size() > HELP_WIDTH) {
      text += line + "\n";
      line = next;
      lineHasWords = false;
    }
    if (lineHasWords) line += ' ';
    line += word;
    lineHasWords = true;
  }
  return text + line + "\n";
}

bool fitsHelpWidth(const std::string& line) { return line.size() <= HELP_WIDTH; }

// The pieces of a synopsis that stay on one line: split at the spaces outside brackets at most
// `depth` deep; a piece wider than `room` is split again one level deeper.
void synopsisPieces(const std::string& text, int depth, size_t room,
                    std::vector<std::string>* pieces) {
  std::vector<std::string> parts;
  std::string part;
  int level = 0;
  for (const char c : text) {
    if (c == '[' || c == '(' || c == '{') ++level;
    if (c == ']' || c == ')' || c == '}') --level;
    if ((c == ' ' || c == '\n') && level <= depth) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  // An option stays with its value: "-o OUT".
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i][0] == '-' && parts[i].find_first_of("[({|") == std::string::npos &&
        std::string("-[({|").find(parts[i + 1][0]) == std::string::npos) {
      parts[i] += " " + parts[i + 1];
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  for (const std::string& p : parts) {
    // Deeper than any bracket, every space splits: the recursion ends.
    if (p.size() <= room || p.find(' ') == std::string::npos || depth > 16)
      pieces->push_back(p);
    else
      synopsisPieces(p, depth + 1, room, pieces);
  }
}

// A line that starts an entry of a list, "  3  what it means": its prefix up to the text.
bool listEntryPrefix(const std::string& line, std::string* prefix) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  const size_t tagEnd = line.find(' ', start);
  if (tagEnd == std::string::npos || tagEnd - start > 8 || line.compare(tagEnd, 2, "  ") != 0)
    return false;
  const size_t text = line.find_first_not_of(' ', tagEnd);
  if (text == std::string::npos) return false;
  *prefix = line.substr(0, text);
  return true;
}

// A paragraph of a description or an epilogue: lines of one indentation, or a list entry and
// the lines indented under its text.
struct Paragraph {
  std::vector<std::string> lines;
  std::string first;   // what the first line begins with before its words
  size_t hanging = 0;  // the indentation of the lines after it
};

std::string paragraphText(const Paragraph& p) {
  if (std::all_of(p.lines.begin(), p.lines.end(), fitsHelpWidth)) {
    std::string text;
    for (const std::string& line : p.lines) text += line + "\n";
    return text;
  }
  std::string joined = p.lines[0].substr(p.first.size());
  for (size_t i = 1; i < p.lines.size(); ++i) joined += " " + p.lines[i];
  return fill(wordsOf(joined), p.first, std::string(p.hanging, ' '));
}

// `text` with every paragraph that holds a line wider than HELP_WIDTH filled again.
std::string fitted(const std::string& text) {
  std::string out;
  Paragraph current;
  const auto finish = [&]() {
    if (!current.lines.empty()) out += paragraphText(current);
    current = Paragraph();
  };
  for (const std::string& line : linesOf(text)) {
    const size_t indent = std::min(line.find_first_not_of(' '), line.size());
    std::string entry;
    const bool startsEntry = listEntryPrefix(line, &entry);
    if (indent == line.size()) {
      finish();
      out += "\n";
      continue;
    }
    const bool continues = !current.lines.empty() && !startsEntry && indent == current.hanging &&
                           current.lines.back().back() != ':';
    if (!continues) {
      finish();
      current.first = startsEntry ? entry : line.substr(0, indent);
      current.hanging = current.first.size();
    }
    current.lines.push_back(line);
  }
  finish();
  return out;
}

}  // namespace

const char* const NUMBER_FORMS =
    "decimal or 0x-prefixed hexadecimal, with an optional suffix k, m or g (also written K, M, "
    "G or KiB, MiB, GiB) for times 1024, 1024^2 or 1024^3";

uint64_t parseNumber(const std::string& option, const std::string& text, uint64_t max) {
  const auto notANumber = [&]() {
    return BadValue(option + ": not a number: '" + text + "'; a number is " + NUMBER_FORMS +
                    ": 1048576, 0x100000, 1m and 1MiB are the same");
  };
  const auto outOfRange = [&]() {
    return BadValue(option + ": " + text + " is out of range (at most " + std::to_string(max) +
                    ")");
  };
  struct Suffix {
    const char* text;
    unsigned shift;
  };
  static const Suffix suffixes[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"k", 10}, {"K", 10},
                                    {"m", 20},   {"M", 20},   {"g", 30},   {"G", 30}};
  size_t end = text.size();
  unsigned shift = 0;
  for (const Suffix& s : suffixes) {
    const size_t length = std::strlen(s.text);
    if (end >= length && text.compare(end - length, length, s.text) == 0) {
      end -= length;
      shift = s.shift;
      break;
    }
  }
  size_t i = 0;
  unsigned base = 10;
  if (end >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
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
  for (size_t i = 0; i < synopsis_.size(); ++i) {
    const std::string lead = (i == 0 ? "usage: " : "   or: ") + program_ + " ";
    const std::string indent(lead.size(), ' ');
    // A synopsis line holding line ends continues under its first line; one too wide is
    // filled again, broken where no bracket is open if it can be.
    const std::vector<std::string> lines = linesOf(synopsis_[i]);
    std::string asWritten;
    bool fits = true;
    for (size_t l = 0; l < lines.size(); ++l) {
      const std::string line = (l == 0 ? lead : indent) + lines[l];
      fits = fits && fitsHelpWidth(line);
      asWritten += line + "\n";
    }
    if (fits) {
      text += asWritten;
      continue;
    }
    std::vector<std::string> pieces;
    synopsisPieces(synopsis_[i], 0, HELP_WIDTH - indent.size(), &pieces);
    text += fill(pieces, lead, indent);
  }
  return text;
}

std::string CommandLine::helpText() const {
  std::string text = usageText();
  if (!description_.empty()) text += "\n" + fitted(description_);
  text += "\n";
  size_t width = MIN_OPTION_COLUMN;
  for (const OptionRow& row : rows_) width = std::max(width, optionColumn(row).size() + 2);
  const std::string hanging(width, ' ');
  for (const OptionRow& row : rows_) {
    std::string left = optionColumn(row);
    left.resize(width, ' ');
    const std::vector<std::string> lines = linesOf(row.help);
    if (std::all_of(lines.begin(), lines.end(),
                    [&](const std::string& l) { return fitsHelpWidth(hanging + l); })) {
      for (size_t l = 0; l < lines.size(); ++l) text += (l == 0 ? left : hanging) + lines[l] + "\n";
      if (lines.empty()) text += left + "\n";
    } else {
      text += fill(wordsOf(row.help), left, hanging);
    }
  }
  if (!epilogue_.empty()) text += "\n" + fitted(epilogue_);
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
      try {
        row.apply(name, optarg ? optarg : "");
      } catch (const UsageError& e) {
        if (!e.showsUsage()) throw;
        throw BadValue(e.what());  // the option was given right; its value is wrong
      }
    }
  }
  for (int i = optind; i < argc; ++i) operands_.push_back(argv[i]);
  if (help) {
    answer(helpText(), "the help");
    return false;
  }
  if (version) {
    answer(versionText(), "the version");
    return false;
  }
  return true;
}

void CommandLine::answer(const std::string& text, const std::string& what) const {
  // A full disk or a reader that went away (SIGPIPE ignored) shows at the latest in the flush.
  errno = 0;
  const bool put = std::fputs(text.c_str(), out) != EOF;
  const int putError = errno;
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  const int flushError = errno;
  if (put && flushed && !std::ferror(out)) return;
  const int error = !put && putError != 0 ? putError : flushError;
  throw Failure("cannot write " + what + " to standard output: " +
                (error != 0 ? core::systemMessage(error) : "write error"));
}

int CommandLine::usageError(const std::string& what) const {
  std::fflush(nullptr);
  std::fprintf(err, "%s: %s\n%sTry '%s --help' for more information.\n", program_.c_str(),
               what.c_str(), usageText().c_str(), program_.c_str());
  return USAGE_STATUS;
}

int CommandLine::badValue(const std::string& what) const {
  std::fflush(nullptr);
  std::fprintf(err, "%s: %s\nTry '%s --help' for more information.\n", program_.c_str(),
               what.c_str(), program_.c_str());
  return USAGE_STATUS;
}

void CommandLine::printFailure(const std::string& what) const {
  // What the program printed before comes before its error, also in one log of both streams.
  std::fflush(nullptr);
  std::fprintf(err, "%s: %s\n", program_.c_str(), what.c_str());
}

int CommandLine::run(int argc, char** argv,
                     const std::function<int(const std::vector<std::string>&)>& body) {
  try {
    if (!parse(argc, argv)) return 0;
    return body(operands_);
  } catch (const UsageError& e) {
    return e.showsUsage() ? usageError(e.what()) : badValue(e.what());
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
