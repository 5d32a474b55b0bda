#include "options.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace ombrel_fetch {

using ombrel::tool::CommandLine;
using ombrel::tool::Failure;
using ombrel::tool::OptionRow;
using ombrel::tool::parseNumber;
using ombrel::tool::UsageError;

namespace {

const char description[] =
    "Fetches the configuration archive stored in the PROM of the board at IP (an IPv4 address\n"
    "or a host name) into DIR/NAME, checks it whole, unpacks it into a directory of its own,\n"
    "checks what was unpacked on disk and only then moves it into DIR. On any failure, and\n"
    "when stopped by SIGINT, SIGTERM or SIGHUP, DIR is left as it was.\n";

const char epilogue[] =
    "Numbers are decimal or 0x-prefixed hexadecimal, with an optional suffix K, M or G (1024,\n"
    "1024^2, 1024^3).\n"
    "\n"
    "Exit status:\n"
    "  0  fetched, checked and unpacked\n"
    "  1  the board did not answer or failed (no reply, bus error, died mid-read): retry later\n"
    "  2  bad command line\n"
    "  3  the PROM holds no usable archive (blank, no gzip magic, cut short, damaged, refused\n"
    "     by unpacking, over the limits, no single top directory): reprogram the board\n"
    "  4  this host: DIR missing or not writable, disk full, tar missing, another fetch in\n"
    "     DIR: fix the host\n"
    "  128+N  stopped by signal N; DIR as before\n"
    "A damaged archive is status 3 even when a board that restarted mid-read damaged it: a\n"
    "second fetch that fails the same way confirms it. tar failing on an archive that passed\n"
    "the check is 4 when tar or the file system points at this host, else 3.\n"
    "See ombrel-fetch(1).\n";

bool looksNumeric(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

CommandLine fetchCommandLine(Options& o) {
  std::vector<OptionRow> rows;
  rows.push_back({"dir", 0, "DIR",
                  "output directory (default \".\"); it must exist and be writable",
                  [&o](const std::string& n, const std::string& v) {
                    if (v.empty()) throw UsageError(n + " needs a directory, not an empty text");
                    o.dir = v;
                  }});
  rows.push_back({"file", 0, "NAME", "archive file name in DIR (default \"yaml.tar.gz\")",
                  [&o](const std::string& n, const std::string& v) {
                    if (v.empty()) throw UsageError(n + " needs a file name, not an empty text");
                    o.file = v;
                  }});
  rows.push_back({"keep-root", 0, "", "keep the archive's top directory when unpacking",
                  [&o](const std::string&, const std::string&) { o.keepRoot = true; }});
  rows.push_back({"no-untar", 0, "", "only fetch and check the archive, do not unpack it",
                  [&o](const std::string&, const std::string&) { o.untar = false; }});
  rows.push_back({"keep-partial", 0, "", "after a failure keep what was read as DIR/NAME.partial",
                  [&o](const std::string&, const std::string&) { o.keepPartial = true; }});
  rows.push_back({"max-size", 0, "BYTES", "refuse to unpack more than BYTES (default 1G)",
                  [&o](const std::string& n, const std::string& v) {
                    o.maxSize = parseNumber(n, v, UINT64_MAX);
                  }});
  rows.push_back({"max-files", 0, "N", "refuse to unpack more than N members (default 100000)",
                  [&o](const std::string& n, const std::string& v) {
                    o.maxFiles = parseNumber(n, v, UINT64_MAX);
                  }});
  rows.push_back({"progress", 0, "",
                  "show progress also when standard error is no terminal:\n"
                  "a plain line at most once a second (with -q: progress only)",
                  [&o](const std::string&, const std::string&) { o.progress = true; }});
  rows.push_back({"quiet", 'q', "", "print only errors (and progress, with --progress)",
                  [&o](const std::string&, const std::string&) { o.quiet = true; }});
  for (OptionRow& r : rows) r.repeatable = r.value.empty();
  return CommandLine("ombrel-fetch",
                     {"[--dir DIR] [--file NAME] [--keep-root] [--no-untar] [--keep-partial]\n"
                      "[--max-size BYTES] [--max-files N] [--progress] [-q] IP"},
                     description, rows, epilogue);
}

void takeOperands(const std::vector<std::string>& operands, Options& o) {
  if (operands.empty()) throw UsageError("the board's IP address is missing");
  if (operands.size() > 1) throw UsageError("exactly one IP address expected");
  o.board = operands[0];
  if (o.board.empty()) throw UsageError("the board's IP address is empty");
  if (looksNumeric(o.board)) {
    in_addr parsed;
    if (::inet_pton(AF_INET, o.board.c_str(), &parsed) != 1)
      throw UsageError("not an IPv4 address: '" + o.board + "'");
  }
}

std::string boardAddress(const std::string& board) {
  in_addr parsed;
  if (::inet_pton(AF_INET, board.c_str(), &parsed) == 1) return board;
  // Never a lookup for what only looks like a mistyped address: the resolver would take
  // "10.1.2" for 10.1.0.2.
  if (looksNumeric(board)) throw UsageError("not an IPv4 address: '" + board + "'");
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(board.c_str(), nullptr, &hints, &found);
  if (error != 0 || !found) {
    const std::string why = error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error);
    if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY ||
        error == EAI_SERVICE)
      throw UsageError(board + ": no IPv4 address for this host name: " + why);
    if (error == EAI_AGAIN)
      throw Failure(board + ": the host name cannot be resolved now: " + why, BOARD_FAILED);
    throw Failure(board + ": cannot resolve the host name: " + why, HOST_PROBLEM);
  }
  char text[INET_ADDRSTRLEN] = {0};
  const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

}  // namespace ombrel_fetch
