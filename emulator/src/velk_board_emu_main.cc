// velk-board-emu: serves an emulated board (registers and N25Q PROM) over UDP with TBQ version 2,
// until SIGINT or SIGTERM. Its manual page is velk-board-emu.1 beside this folder.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/intel_hex.h"
#include "archive/prom_scan.h"
#include "archive/prom_search.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"
#include "velk_emu/board_builder.h"
#include "velk_emu/board_server.h"

namespace {

// Turns a command line into one running emulated board. The handlers in the option table fill an
// Options, finishOptions() refuses combinations that contradict each other, and serve() builds the
// board from either an archive or a flash image. serve() then writes the flash to a file and ends,
// or starts a BoardServer, whose own thread answers requests while the main thread waits for a
// stop signal. Mistakes in the command line are thrown as UsageError, and trouble with files, the
// board or the socket as Failure.
const char* const PROGRAM = "velk-board-emu";
const uint32_t DEFAULT_CAPACITY = 64u << 20;

using ombrel::tool::BadValue;
using ombrel::tool::CommandLine;
using ombrel::tool::Failure;
using ombrel::tool::OptionRow;
using ombrel::tool::parseNumber;
using ombrel::tool::UsageError;

// The largest flash the board's 32-bit addresses reach.
const uint64_t MAX_FLASH_BYTES = 0xFFFFFFFFu;

// The most Intel HEX text read for a flash of `bytes` bytes: records of 16 data bytes take 44
// characters with their line ending, and each 64 KiB page one address record more.
uint64_t maxHexTextBytes(uint64_t bytes) { return 3 * bytes + (1u << 20); }

// The test of the first character refuses what strtod would take: leading blanks, a sign, "inf"
// and "nan". ".5" passes.
double parseProbability(const std::string& option, const std::string& text) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
    throw UsageError(option + ": not a probability: '" + text + "'");
  // strtod sets errno on a range error but does not clear it on success, so an older value would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const double p = std::strtod(text.c_str(), &end);
  // Refuses trailing text such as "0.5x", and also a lone ".", where strtod converts nothing and
  // leaves end at the start.
  if (errno != 0 || end != text.c_str() + text.size())
    throw UsageError(option + ": not a probability: '" + text + "'");
  // Both ends are allowed: the server's chance() treats 0 as never and 1 as certain, without
  // drawing a random number for either.
  if (!(p >= 0 && p <= 1)) throw UsageError(option + ": " + text + " is not between 0 and 1");
  return p;
}

// What the option handlers write and serve() reads. The Set flags tell a given value from a
// default, since a default such as address 0 can also be asked for.
struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = velk_emu::DEFAULT_PORT;
  std::string image;
  std::string tarball;
  bool fromTarball = false;
  uint32_t at = 0;
  uint32_t capacity = DEFAULT_CAPACITY;
  bool tarballAddrSet = false;
  uint32_t tarballAddr = 0;
  velk_emu::Faults faults;
  bool seedSet = false;
  bool capacitySet = false;
  std::string writeImage;
};

// The option table: the getopt_long table, the usage and the help are all made from it.
CommandLine commandLine(Options& o) {
  // Each handler keeps a reference to o, so the Options must outlive the CommandLine made here.
  std::vector<OptionRow> rows = {
      OptionRow("address", 0, "IP", "address to listen on (default 127.0.0.1)",
                [&o](const std::string&, const std::string& v) { o.address = v; }),
      OptionRow(
          "port", 0, "N",
          "UDP port (default " + std::to_string(velk_emu::DEFAULT_PORT) + "; 0 picks a free one)",
          [&o](const std::string& n, const std::string& v) {
            // The bound is the largest value the field holds, so the cast loses nothing; the other
            // numeric options follow the same pattern.
            o.port = static_cast<uint16_t>(parseNumber(n, v, 0xFFFF));
          }),
      OptionRow("image", 0, "FILE",
                "flash image, raw or Intel HEX (told apart by their content); a raw\n"
                "image's size is the flash capacity",
                [&o](const std::string&, const std::string& v) { o.image = v; }),
      OptionRow("tarball", 0, "FILE", "an erased flash holding FILE's bytes from --at on",
                [&o](const std::string&, const std::string& v) {
                  o.tarball = v;
                  o.fromTarball = true;
                }),
      OptionRow("at", 0, "ADDR", "flash address of the archive (default 0)",
                [&o](const std::string& n, const std::string& v) {
                  o.at = static_cast<uint32_t>(parseNumber(n, v, 0xFFFFFFFFu));
                }),
      OptionRow("capacity", 0, "BYTES",
                "flash size for --tarball or an Intel HEX --image (default 64M; for\n"
                "HEX, the smallest power of two that holds its data)",
                [&o](const std::string& n, const std::string& v) {
                  o.capacity = static_cast<uint32_t>(parseNumber(n, v, 0xFFFFFFFFu));
                  // Zero must not get through: imageBoard() passes 0 to readIntelHex() to mean
                  // that no capacity was given.
                  if (o.capacity == 0) throw UsageError(n + " must be more than 0");
                  o.capacitySet = true;
                }),
      OptionRow("tarball-addr", 0, "ADDR",
                "value of the tarball address register (default: --at, or 0)",
                [&o](const std::string& n, const std::string& v) {
                  o.tarballAddr = static_cast<uint32_t>(parseNumber(n, v, 0xFFFFFFFFu));
                  o.tarballAddrSet = true;
                }),
      OptionRow("drop", 0, "P", "drop each request with probability P (0 to 1)",
                [&o](const std::string& n, const std::string& v) {
                  o.faults.dropRequests = parseProbability(n, v);
                }),
      OptionRow("drop-replies", 0, "P", "serve each request but drop its reply with probability P",
                [&o](const std::string& n, const std::string& v) {
                  // By then the request has been executed and its reply remembered, so a repeat of
                  // the same bytes gets the stored reply and is not executed again.
                  o.faults.dropReplies = parseProbability(n, v);
                }),
      OptionRow("delay-ms", 0, "N", "delay each reply by N milliseconds",
                [&o](const std::string& n, const std::string& v) {
                  o.faults.delayMs = static_cast<unsigned>(parseNumber(n, v, 0xFFFFFFFFu));
                }),
      OptionRow("stop-after", 0, "N", "answer nothing after the first N requests (0: never stop)",
                [&o](const std::string& n, const std::string& v) {
                  // Repeats of a remembered request do not count, but randomly dropped requests
                  // do. With N = 3 the fourth new request is the first one silenced, and from then
                  // on repeats go unanswered too.
                  o.faults.stopAfterRequests = parseNumber(n, v, UINT64_MAX);
                }),
      OptionRow("bus-error-at", 0, "N",
                "answer the N-th PROM READ command with a bus error (0: none)",
                [&o](const std::string& n, const std::string& v) {
                  o.faults.busErrorAtRead = parseNumber(n, v, UINT64_MAX);
                }),
      OptionRow("seed", 0, "N", "seed of the random drops (default: a fresh one, printed)",
                [&o](const std::string& n, const std::string& v) {
                  o.faults.seed = parseNumber(n, v, UINT64_MAX);
                  o.seedSet = true;
                }),
      OptionRow("write-image", 0, "OUT", "write the flash image to OUT and exit without serving",
                [&o](const std::string&, const std::string& v) { o.writeImage = v; }),
  };
  return CommandLine(
      PROGRAM, {"(--image FILE | --tarball FILE [--at ADDR] [--capacity BYTES])\n[OPTION]..."},
      "Serves an emulated board over UDP (TBQ version 2): four registers at 0x400 (the tarball\n"
      "address register at 0x404) and an N25Q PROM controller at 0x2000000.\n",
      rows,
      std::string("Numbers are ") + ombrel::tool::NUMBER_FORMS +
          ". Prints \"listening on IP:PORT\" when ready (followed by \", faults seeded\n"
          "with N\" when faults are on) and serves until SIGINT or SIGTERM.\n"
          "\n"
          "Exit status:\n"
          "  0  stopped by SIGINT or SIGTERM, or the image was written\n"
          "  1  something failed (a file, an address not of this host, a port in use)\n"
          "  2  bad command line\n");
}

// The options that go together, once the table has read them.
void finishOptions(const CommandLine& line, const Options& o,
                   const std::vector<std::string>& operands) {
  if (!operands.empty()) throw UsageError("unexpected argument '" + operands[0] + "'");
  const bool image = line.given("image");
  if (image && line.given("tarball")) throw UsageError("--image and --tarball exclude each other");
  if (!image && !line.given("tarball"))
    throw UsageError("one of --image FILE or --tarball FILE is required");
  if (image && line.given("at")) throw UsageError("--at goes with --tarball, not --image");
  in_addr unused;
  if (::inet_pton(AF_INET, o.address.c_str(), &unused) == 1) return;
  // "127.0.0.1:8192", as the program prints where it listens: the port has an option of its own.
  const size_t colon = o.address.rfind(':');
  if (colon != std::string::npos) {
    const std::string host = o.address.substr(0, colon);
    const std::string port = o.address.substr(colon + 1);
    if (::inet_pton(AF_INET, host.c_str(), &unused) == 1 && !port.empty() &&
        port.find_first_not_of("0123456789") == std::string::npos)
      throw BadValue("--address " + o.address + ": --address takes the IPv4 address alone; the " +
                     "port goes in --port (--address " + host + " --port " + port + ")");
  }
  throw BadValue("--address " + o.address + ": not an IPv4 address (such as 127.0.0.1; the " +
                 "port goes in --port)");
}

// Whether the file at `path`, given as --image, is a gzip archive rather than a flash image:
// it begins with a gzip header and is gzip data to its end, or a board reading it from 0 would
// find no erased word that ends it.
bool looksLikeTarball(const std::string& path, const std::vector<uint8_t>& image) {
  if (image.size() < 4 || image[0] != 0x1F || image[1] != 0x8B || image[2] != 0x08) return false;
  if (ombrel::archive::scanProm({image.data(), image.size()}, 0).outcome ==
      ombrel::archive::PromScan::Outcome::NoEnd)
    return true;
  try {
    return ombrel::archive::inspect(path).trailingBytes == 0;
  } catch (const ombrel::archive::ArchiveError&) {
    return false;
  }
}

// Decides only whether the seed is printed. A seed by itself is no fault.
bool faultsOn(const velk_emu::Faults& f) {
  return f.dropRequests > 0 || f.dropReplies > 0 || f.delayMs > 0 || f.stopAfterRequests > 0 ||
         f.busErrorAtRead > 0;
}

// A flash image: raw, its size the capacity, or Intel HEX placed at its addresses in an erased
// flash of --capacity bytes (or just large enough).
velk_emu::BoardBuilder imageBoard(const Options& o) {
  const std::vector<uint8_t> head = ombrel::tool::readRegularFilePrefix("image", o.image, 4096);
  std::vector<uint8_t> image;
  if (ombrel::archive::looksLikeIntelHex(head)) {
    const std::vector<uint8_t> text = ombrel::tool::readRegularFile(
        "image", o.image, maxHexTextBytes(o.capacitySet ? o.capacity : MAX_FLASH_BYTES + 1));
    try {
      image = ombrel::archive::readIntelHex(text, o.capacitySet ? o.capacity : 0).image;
    } catch (const std::runtime_error& e) {
      throw Failure("image " + o.image + ": " + e.what());
    }
  } else {
    if (o.capacitySet)
      throw UsageError(
          "--capacity goes with --tarball or an Intel HEX image; a raw image's "
          "size is its capacity");
    image = ombrel::tool::readRegularFile("image", o.image, MAX_FLASH_BYTES);
    if (looksLikeTarball(o.image, image))
      std::fprintf(stderr,
                   "%s: warning: --image %s is gzip data: it looks like a tarball, not a flash "
                   "image; to serve an archive stored in an erased flash, use --tarball %s\n",
                   PROGRAM, o.image.c_str(), o.image.c_str());
  }
  // Where the register points, a board's reader expects the gzip magic: say where it stands.
  const uint32_t reg = o.tarballAddrSet ? o.tarballAddr : 0;
  if (!image.empty()) {
    const ombrel::archive::Flash flash{image.data(), image.size()};
    if ((ombrel::archive::promWord(flash, reg) >> 16) != ombrel::archive::GZIP_MAGIC) {
      // Only where an archive reads back whole is worth naming, never a bitstream's 1F 8B; a
      // board's reader never looks at or past the scan bound, and neither does the search.
      const ombrel::archive::ArchiveSearch search =
          ombrel::archive::findIntactArchives(flash, ombrel::archive::PROM_SCAN_BOUND);
      const std::string where =
          search.said() + (search.found.empty()
                               ? std::string()
                               : " (--tarball-addr " + ombrel::tool::hex32(search.found[0]) + ")");
      std::fprintf(stderr,
                   "%s: warning: no gzip magic at %s, the value of the tarball address "
                   "register, in %s; %s\n",
                   PROGRAM, ombrel::tool::hex32(reg).c_str(), o.image.c_str(), where.c_str());
    }
  }
  try {
    return velk_emu::BoardBuilder().flashImage(image);
  } catch (const std::runtime_error& e) {
    throw Failure("image " + o.image + ": " + e.what());
  }
}

// An erased flash of --capacity bytes with the archive stored at --at.
velk_emu::BoardBuilder tarballBoard(const Options& o) {
  // A file larger than the whole flash cannot fit at any --at, so the capacity serves as the read
  // limit.
  const std::vector<uint8_t> archive =
      ombrel::tool::readRegularFile("tarball", o.tarball, o.capacity);
  velk_emu::BoardBuilder board;
  std::vector<uint8_t> image;
  try {
    board.capacity(o.capacity).tarball(archive, o.at);
    image = board.image();
  } catch (const std::runtime_error& e) {
    throw Failure(o.tarball + ": " + e.what());
  }
  // The file is stored as it is; say so when a board would not read it back exact.
  const ombrel::archive::ReadBack back =
      ombrel::archive::readBack(archive, {image.data(), image.size()}, o.at);
  if (back.kind != ombrel::archive::ReadBack::Kind::Exact)
    std::fprintf(stderr,
                 "%s: warning: %s would not read back exact: %s (ombrel-pack stores it so "
                 "that it does)\n",
                 PROGRAM, o.tarball.c_str(), back.problem().c_str());
  return board;
}

int serve(const Options& o) {
  velk_emu::BoardBuilder board = o.fromTarball ? tarballBoard(o) : imageBoard(o);
  // The register follows --at unless --tarball-addr is given: "--at 0x10000" alone makes it
  // 0x10000. The name holds the port as asked for, so it ends in ":0" with --port 0.
  board.tarballAddress(o.tarballAddrSet ? o.tarballAddr : o.at)
      .name(o.address + ":" + std::to_string(o.port));
  // Leaves before any socket is opened, so writing an image needs no free port and the fault
  // options have no effect on it.
  if (!o.writeImage.empty()) {
    const std::vector<uint8_t> image = board.image();
    ombrel::tool::writeOutputFile("OUT", o.writeImage, image.data(), image.size());
    return 0;
  }
  velk_emu::Faults faults = o.faults;
  if (!o.seedSet) {
    std::random_device device;
    // random_device yields 32 bits a call, so two calls fill the seed. The cast comes before the
    // shift because shifting a 32-bit value by 32 is undefined.
    faults.seed = (static_cast<uint64_t>(device()) << 32) | device();
  }

  // Block the stop signals before the serving thread starts, so that it inherits the mask and
  // the main thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // From here on a stop signal stays pending until sigwait takes it, so one that arrives during
  // start-up is not lost and does not kill the process before stop() has run.
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
    throw Failure("cannot block SIGINT and SIGTERM");

  std::unique_ptr<velk_emu::BoardServer> server;
  try {
    // The constructor returns with the socket bound and the thread started. A thread that cannot
    // start throws std::system_error, which is a runtime_error and so is caught here too.
    server.reset(new velk_emu::BoardServer(board.build(), o.address, o.port, faults));
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  // Takes the port from the server, not from the options, since with --port 0 the system has
  // picked it.
  std::printf("listening on %s:%u", o.address.c_str(), static_cast<unsigned>(server->port()));
  if (faultsOn(faults))
    std::printf(", faults seeded with %llu", static_cast<unsigned long long>(faults.seed));
  std::printf("\n");
  // Stdout to a pipe is buffered, and the main thread blocks next: without the flush, a program
  // waiting for this line would not see it.
  std::fflush(stdout);

  int signal = 0;
  // sigwait returns an error number on failure, and the loop then waits again. Which of the two
  // signals came makes no difference.
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  // Joins the serving thread and closes the socket. The destructor calls stop() again, which then
  // finds nothing left to join or close.
  server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the command line, so that it is destroyed after the handlers that refer to it.
  Options o;
  CommandLine line = commandLine(o);
  return line.run(argc, argv, [&](const std::vector<std::string>& operands) {
    // Must come before serve(), which takes it for granted that exactly one of --image and
    // --tarball was given.
    finishOptions(line, o, operands);
    return serve(o);
  });
}
