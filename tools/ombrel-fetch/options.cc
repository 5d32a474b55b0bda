/*
 * Builds the command line of the tool and decides what counts as a board's address. The option
 * handlers fill one Options object while the arguments are read, and takeOperands then checks what
 * depends on several of them together, so it has to run after the handlers. An address passes two
 * stages: checkAddressText judges its form without any look-up, and boardAddress later turns it
 * into dotted form, asking the resolver only for host names. The kind of error boardAddress throws
 * tells its callers whether the name, the board's look-up for now or this host is at fault.
 */
#include "tools/ombrel-fetch/options.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "archive/archive_reader.h"
#include "core/board_layout.h"
#include "core/defaults.h"
#include "core/descriptor.h"
#include "tools/ombrel-fetch/acceptance.h"
#include "tools/ombrel-fetch/inventory.h"
#include "tools/ombrel-fetch/rack.h"

namespace ombrel_fetch {

using ombrel::tool::BadValue;
using ombrel::tool::CommandLine;
using ombrel::tool::Failure;
using ombrel::tool::OptionRow;
using ombrel::tool::parseNumber;
using ombrel::tool::UsageError;

namespace {

// The limits and the lock wait are put in from their constants, so the help follows when one of
// them changes.
std::string description() {
  return "Fetches the configuration archive stored in the PROM of the board at IP (a dotted "
         "IPv4\naddress, or a host name) into DIR/NAME, checks it whole, unpacks it into a "
         "directory of\nits own, checks what was unpacked on disk and only then moves it into "
         "DIR, where it takes\nthe place of what an earlier fetch placed there. On any "
         "failure, and when stopped by\nSIGINT, SIGTERM or SIGHUP, DIR is left as it was.\n"
         "\n"
         "With --boards, every board of a rack: FILE lists one board a line, \"NAME ADDRESS\" "
         "(ADDRESS as IP; '#' begins a comment; lines of at most " +
         std::to_string(MAX_LINE_BYTES) + " bytes, at most " + std::to_string(MAX_BOARDS) +
         " boards), and is checked whole before any board is contacted; a host name the "
         "resolver cannot answer for now fails that board alone (status 1). Each board is "
         "fetched "
         "into DIR/NAME (made when missing) as a fetch of its own, --jobs at a time, and gets "
         "one line as it ends: NAME, ADDRESS, its exit status and what it came to. A board "
         "whose DIR/NAME another ombrel-fetch holds is waited for, up to " +
         std::to_string(RACK_LOCK_WAIT.count()) +
         " s. A signal stops every board not yet committing and leaves its DIR/NAME as it "
         "was.\n"
         "\n"
         "With --json, standard output holds one JSON object per board, each on a line of its "
         "own (JSON Lines), instead of the report or the summary lines: board, address, dir, "
         "exit, message, bytes, start, end, sha256, placed, removed, seconds.\n"
         "\n"
         "With --dry-run, the board is read, its archive checked, unpacked apart and judged as "
         "for a fetch, and what the fetch would place, replace and remove in DIR is printed; "
         "DIR is left as it was, and the exit status is the one the fetch would have.\n";
}

// The order of precedence given for --boards is 4, 1, 3, 0, not the numeric one.
const char exitStatuses[] =
    "Exit status:\n"
    "  0  fetched, checked and unpacked (with --boards: every board)\n"
    "  1  the board did not answer or failed (no reply, bus error, died mid-read): retry later\n"
    "  2  bad command line, or a bad FILE of --boards; no board was contacted\n"
    "  3  the PROM holds no usable archive (blank, no gzip magic, cut short, damaged, refused\n"
    "     by unpacking, over the limits, no single top directory): reprogram the board\n"
    "  4  this host: DIR missing or not writable, disk full, tar missing, too few file\n"
    "     descriptors, another fetch in DIR: fix the host\n"
    "  128+N  stopped by signal N; DIR as before\n"
    "A damaged archive is status 3 even when a board that restarted mid-read damaged it: a\n"
    "second fetch that fails the same way confirms it. tar failing on an archive that passed\n"
    "the check is 4 when tar or the file system points at this host, else 3.\n"
    "\n"
    "With --boards the status is the one to act on first: 4 when any board's is 4 (this host\n"
    "stands in every board's way), else 1 when any board's is 1 (retry them), else 3 when any\n"
    "board's is 3 (reprogram them), else 0. See ombrel-fetch(1).\n";

std::string epilogue() {
  return std::string("Numbers are ") + ombrel::tool::NUMBER_FORMS + ". Boards answer on UDP port " +
         std::to_string(ombrel::board::UDP_PORT) + ": IP is the address alone.\n\n" + exitStatuses;
}

// One dot-separated label of an address as the C library's inet_aton reads them: decimal, octal
// or 0x-hexadecimal digits (or nothing, as in "1..2").
bool numericLabel(const std::string& label) {
  // The prefix alone, "0x", counts as numeric too, as nothing follows that is no hexadecimal
  // digit.
  if (label.size() > 1 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return label.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
  // An empty label has no character to object to and passes, and so does "08", although 8 is no
  // octal digit. Being too generous is harmless to the purpose: it only keeps more texts away from
  // the resolver.
  return label.find_first_not_of("0123456789") == std::string::npos;
}

// Whether `text` could be read as an IPv4 address by some reader: every label numeric ("10.1.2"
// is 10.1.0.2 to inet_aton, "0x7f.1" is 127.0.0.1). Such a text is never looked up.
bool readableAsAddress(const std::string& text) {
  size_t from = 0;
  for (;;) {
    const size_t dot = text.find('.', from);
    // For the last label `dot` is npos and the count becomes huge; substr cuts it at the end of
    // the text.
    if (!numericLabel(text.substr(from, dot - from))) return false;
    if (dot == std::string::npos) return true;
    from = dot + 1;
  }
}

// A host name as DNS and /etc/hosts have them: letters, digits, hyphens, underscores, dots.
bool hostNameSyntax(const std::string& text) {
  // Looks at the characters alone. Lengths and the placing of dots and hyphens are not judged
  // here, so "a..b" passes and is left to the resolver.
  return text.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
         std::string::npos;
}

// inet_pton takes only the full form of four decimal numbers, unlike inet_aton, so "10.1.2" is not
// dotted here.
bool isDottedAddress(const std::string& text) {
  in_addr parsed;
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// A UsageError unless NAME names a file inside DIR: not empty, no "..", not ending in a slash
// or ".", its last component short enough for the names the tool keeps beside it.
void checkFileName(const std::string& option, const std::string& name) {
  // Only builds the error; each use has to throw it.
  const auto refused = [&](const std::string& why) {
    return UsageError(option + " '" + name + "': " + why);
  };
  if (name.empty()) throw UsageError(option + " needs a file name, not an empty text");
  const std::vector<std::string> parts = ombrel::archive::pathComponents(name);
  // The endings are tested on the text as given: "sub/" and "sub/." name a directory even though a
  // component is there to serve as a file name.
  if (parts.empty() || name.back() == '/' ||
      (name.size() >= 2 && name.compare(name.size() - 2, 2, "/.") == 0) || name == ".")
    throw refused("NAME must name a file, not a directory");
  // Any ".." is refused, even in "a/../b", which would stay inside; that way no path has to be
  // worked out.
  for (const std::string& part : parts)
    if (part == "..")
      throw refused("NAME must lie inside the output directory: it may hold no '..'");
  // Only the last component gets this limit, because the names kept beside the file are made from
  // it and not from its directories.
  if (parts.back().size() > longestFileName())
    throw refused("its last component is longer than " + std::to_string(longestFileName()) +
                  " bytes, which leaves no room for the names ombrel-fetch keeps beside it (." +
                  parts.back().substr(0, 8) + "..." + PLACED_SUFFIX + ")");
}

// A size as the help shows it: in the largest unit of parseNumber's suffixes that divides it
// ("1G"), or in bytes.
std::string sizeText(uint64_t bytes) {
  static const struct {
    unsigned shift;
    char suffix;
  } units[] = {{30, 'G'}, {20, 'M'}, {10, 'K'}};
  // The units run from the largest down, so the first that divides wins: 1073741824 is "1G",
  // 1572864 is no whole number of M and becomes "1536K", and 1000 stays "1000". Zero is divisible
  // by every unit and is held back, or it would read "0G".
  for (const auto& unit : units)
    if (bytes != 0 && bytes % (uint64_t(1) << unit.shift) == 0)
      return std::to_string(bytes >> unit.shift) + unit.suffix;
  return std::to_string(bytes);
}

}  // namespace

// What is left of NAME_MAX after the leading dot and the suffix of the longest name made from the
// file's. With a NAME_MAX of 255 and a suffix of 7 bytes, for instance, that is 247. The help and
// the check of --file rest on this figure, so a longer suffix lowers it by itself.
size_t longestFileName() { return NAME_MAX - 1 - std::strlen(PLACED_SUFFIX); }

// The handlers keep a reference to `o`, so it must outlive the CommandLine returned here. Each
// handler gets the option's name as well as its value, for use in its error text.
CommandLine fetchCommandLine(Options& o) {
  std::vector<OptionRow> rows;
  rows.push_back({"dir", 0, "DIR",
                  std::string("output directory (default \"") + ombrel::core::DEFAULT_DIR +
                      "\"); it must exist and be writable",
                  [&o](const std::string& n, const std::string& v) {
                    // An empty value is easily given by an unset shell variable, as in --dir "$D";
                    // it is refused rather than taken for the default.
                    if (v.empty()) throw UsageError(n + " needs a directory, not an empty text");
                    o.dir = v;
                  }});
  rows.push_back({"file", 0, "NAME",
                  std::string("archive file name in DIR (default \"") +
                      ombrel::core::DEFAULT_FILE_NAME +
                      "\"); it may lie in a\n"
                      "subdirectory of DIR, but not outside it",
                  [&o](const std::string& n, const std::string& v) {
                    // Checked before it is stored, so `o.file` never takes on a refused name.
                    checkFileName(n, v);
                    o.file = v;
                  }});
  rows.push_back({"keep-root", 0, "", "keep the archive's top directory when unpacking",
                  [&o](const std::string&, const std::string&) { o.keepRoot = true; }});
  // The one switch that clears a field instead of setting it: unpacking is on unless this is
  // given.
  rows.push_back({"no-untar", 0, "", "only fetch and check the archive, do not unpack it",
                  [&o](const std::string&, const std::string&) { o.untar = false; }});
  rows.push_back({"keep-partial", 0, "", "after a failure keep what was read as DIR/NAME.partial",
                  [&o](const std::string&, const std::string&) { o.keepPartial = true; }});
  rows.push_back({"max-size", 0, "BYTES",
                  "refuse to unpack more than BYTES in the archive's files (default " +
                      sizeText(ombrel::core::DEFAULT_MAX_UNPACKED_BYTES) + ")",
                  [&o](const std::string& n, const std::string& v) {
                    // The bound is the whole range of the type, so the user may raise the limit as
                    // far as the field can hold.
                    o.maxSize = parseNumber(n, v, UINT64_MAX);
                  }});
  rows.push_back({"max-files", 0, "N",
                  "refuse to unpack more than N files (regular files and their\n"
                  "hard links; directories and symlinks are not counted; default " +
                      std::to_string(ombrel::core::DEFAULT_MAX_FILES) + ")",
                  [&o](const std::string& n, const std::string& v) {
                    o.maxFiles = parseNumber(n, v, UINT64_MAX);
                  }});
  rows.push_back({"progress", 0, "",
                  "show progress also when standard error is no terminal:\n"
                  "a plain line at most once a second (with -q: progress only)",
                  [&o](const std::string&, const std::string&) { o.progress = true; }});
  rows.push_back({"quiet", 'q', "", "print only errors (and progress, with --progress)",
                  [&o](const std::string&, const std::string&) { o.quiet = true; }});
  rows.push_back({"json", 0, "",
                  "print one JSON object per board on standard output, each on a line of\n"
                  "its own, instead of the report",
                  [&o](const std::string&, const std::string&) { o.json = true; }});
  rows.push_back({"dry-run", 0, "",
                  "fetch, check and judge as for a fetch, then print what it would\n"
                  "place, replace and remove in DIR, and leave DIR as it was",
                  [&o](const std::string&, const std::string&) { o.dryRun = true; }});
  rows.push_back({"boards", 0, "FILE",
                  "fetch every board FILE lists, one \"NAME ADDRESS\" a line, each into\n"
                  "DIR/NAME",
                  [&o](const std::string& n, const std::string& v) {
                    // An empty `boards` is how takeOperands and main recognise a fetch of one
                    // board; an empty value let through here would silently drop the rack.
                    if (v.empty()) throw UsageError(n + " needs a file, not an empty text");
                    o.boards = v;
                  }});
  rows.push_back({"jobs", 0, "N",
                  "with --boards: fetch N boards at a time (default " +
                      std::to_string(DEFAULT_JOBS) + ", at most " + std::to_string(MAX_JOBS) + ")",
                  [&o](const std::string& n, const std::string& v) {
                    // The bound MAX_JOBS is what keeps the narrowing to unsigned from losing
                    // anything. Zero lies within that bound and needs its own refusal.
                    o.jobs = static_cast<unsigned>(parseNumber(n, v, MAX_JOBS));
                    if (o.jobs == 0) throw UsageError(n + " 0: at least one board at a time");
                    // `jobs` alone cannot tell a given default from none given; takeOperands needs
                    // to know, to refuse --jobs without --boards.
                    o.jobsGiven = true;
                  }});
  // Must follow the last push_back to reach every row. A row without a value name is a switch, and
  // giving it twice merely sets the same flag again; with a value, a second one would replace the
  // first unseen.
  for (OptionRow& r : rows) r.repeatable = r.value.empty();
  // Two forms of usage, for one board and for a rack: --progress stands only in the first, --jobs
  // only in the second.
  return CommandLine("ombrel-fetch",
                     {"[--dir DIR] [--file NAME] [--keep-root] [--no-untar] [--keep-partial]\n"
                      "[--max-size BYTES] [--max-files N] [--progress] [-q] [--json] [--dry-run]\n"
                      "IP",
                      "--boards FILE [--jobs N] [--dir DIR] [--file NAME] [--keep-root]\n"
                      "[--no-untar] [--keep-partial] [--max-size BYTES] [--max-files N] [-q]\n"
                      "[--json] [--dry-run]"},
                     description(), rows, epilogue());
}

// Judges form only and touches no network, so that a whole inventory can be checked before the
// first look-up. The order of the tests matters: a colon is dealt with first, then a proper dotted
// address is accepted, then anything else numeric is refused, and only what remains may be a host
// name.
void checkAddressText(const std::string& ip) {
  if (ip.empty()) throw BadValue("the board's IP address is empty");
  const size_t colon = ip.rfind(':');
  if (colon != std::string::npos) {
    // "127.95.6.1:8192", as the emulator prints where it listens: the port is the protocol's.
    const std::string host = ip.substr(0, colon);
    const std::string port = ip.substr(colon + 1);
    if (!host.empty() && host.find(':') == std::string::npos && !port.empty() &&
        port.find_first_not_of("0123456789") == std::string::npos)
      throw BadValue("'" + ip + "' names a port: boards answer on the protocol's port, " +
                     std::to_string(ombrel::board::UDP_PORT) + ", and IP is the address " +
                     "alone ('" + host + "')");
    throw BadValue("not an IPv4 address or host name: '" + ip + "' (boards are reached over " +
                   "IPv4)");
  }
  if (isDottedAddress(ip)) return;
  // Never a look-up for what a reader could take for an address: the resolver would take
  // "10.1.2" for 10.1.0.2, and "1.2.3.999" is a mistyped address, not a host.
  if (readableAsAddress(ip))
    throw BadValue("not an IPv4 address: '" + ip + "' (an address is four decimal numbers " +
                   "from 0 to 255, such as 192.168.1.20)");
  // Characters outside the set, such as spaces or slashes, stop here and never reach the resolver.
  if (!hostNameSyntax(ip)) throw BadValue("not an IPv4 address or host name: '" + ip + "'");
}

// Sorts out the combinations that no single handler can see, since options may come in any order.
// For a rack it leaves `o.board` empty; for one board it stores the operand as typed, and the
// dotted form is made later.
void takeOperands(const std::vector<std::string>& operands, Options& o) {
  if (!o.boards.empty()) {
    if (!operands.empty())
      throw UsageError("--boards takes the boards from " + o.boards + ": no IP expected ('" +
                       operands[0] + "')");
    // Refused rather than ignored, so that nobody waits for a display that does not come.
    if (o.progress)
      throw UsageError("--progress shows the reading of one board; it does not go with --boards");
    return;
  }
  if (o.jobsGiven) throw UsageError("--jobs goes with --boards");
  if (operands.empty()) throw UsageError("the board's IP address is missing");
  if (operands.size() > 1) throw UsageError("exactly one IP address expected");
  o.board = operands[0];
  // A mistyped address ends the run here, as a bad command line, before the signal thread or a
  // look-up is started.
  checkAddressText(o.board);
}

std::string boardAddress(const std::string& board) {
  // A dotted address is returned unchanged, without asking the resolver.
  if (isDottedAddress(board)) return board;
  addrinfo hints;
  // getaddrinfo requires the fields of the hints that are not used to be zero or null.
  std::memset(&hints, 0, sizeof hints);
  // Restricting the family to IPv4 is also what makes the cast to sockaddr_in below correct.
  hints.ai_family = AF_INET;
  // Naming one socket type avoids getting the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(board.c_str(), nullptr, &hints, &found);
  if (error != 0 || !found) {
    // For EAI_SYSTEM the reason is in errno, which is read before anything else can overwrite it;
    // the other codes have texts of their own.
    const std::string why =
        error == EAI_SYSTEM ? ombrel::core::systemMessage(errno) : ::gai_strerror(error);
    // These say that the name has no usable address, so trying again would not help: the input is
    // at fault. In an inventory this refuses the whole file, with the line named.
    if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY ||
        error == EAI_SERVICE)
      throw UsageError(board + ": no IPv4 address for this host name: " + why);
    // A temporary failure, told apart by its status: resolveInventory looks for BOARD_FAILED and
    // lets the other boards go on.
    if (error == EAI_AGAIN)
      throw Failure(board + ": the host name cannot be resolved now: " + why, BOARD_FAILED);
    // Everything else, such as a lack of memory or a system error, is put down to this host.
    throw Failure(board + ": cannot resolve the host name: " + why, HOST_PROBLEM);
  }
  char text[INET_ADDRSTRLEN] = {0};
  // Only the first address of the list is used, even when the name has several. It is written into
  // `text` before the list is freed, as `address` points into that list.
  const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  // The array is copied into the returned string, so nothing refers to the local buffer
  // afterwards.
  return text;
}

}  // namespace ombrel_fetch
