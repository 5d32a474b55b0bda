// velk-board-emu: serves an emulated board (registers and N25Q PROM) over UDP with TBQ version 2,
// until SIGINT or SIGTERM. Its manual page is velk-board-emu.1 beside this folder.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <getopt.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"
#include "prom_scan.h"
#include "velk_emu/board_builder.h"
#include "velk_emu/board_server.h"

namespace {

const char* const PROGRAM = "velk-board-emu";
const uint32_t DEFAULT_CAPACITY = 64u << 20;

using ombrel::tool::Failure;
using ombrel::tool::parseNumber;
using ombrel::tool::readFile;
using ombrel::tool::UsageError;

double parseProbability(const std::string& option, const std::string& text) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
    throw UsageError(option + ": not a probability: '" + text + "'");
  errno = 0;
  char* end = nullptr;
  const double p = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size())
    throw UsageError(option + ": not a probability: '" + text + "'");
  if (!(p >= 0 && p <= 1)) throw UsageError(option + ": " + text + " is not between 0 and 1");
  return p;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw Failure("cannot write " + path + ": " + std::strerror(error));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw Failure("cannot write " + path + ": " + std::strerror(errno));
}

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
  std::string writeImage;
  bool help = false;
};

// One command-line option: its name, the name of its value ("" for none), its line of the usage
// text, and how it changes the options. The getopt_long table and the usage text are both made
// from this list.
struct OptionRow {
  const char* name;
  const char* value;
  std::string help;
  void (*apply)(Options& o, const std::string& option, const std::string& value);
};

const OptionRow OPTIONS[] = {
    {"address", "IP", "address to listen on (default 127.0.0.1)",
     [](Options& o, const std::string&, const std::string& v) { o.address = v; }},
    {"port", "N",
     "UDP port (default " + std::to_string(velk_emu::DEFAULT_PORT) + "; 0 picks a free one)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.port = static_cast<uint16_t>(parseNumber(n, v, 0xFFFF));
     }},
    {"image", "FILE", "raw flash image; its size is the flash capacity",
     [](Options& o, const std::string&, const std::string& v) { o.image = v; }},
    {"tarball", "FILE", "an erased flash holding FILE's bytes from --at on",
     [](Options& o, const std::string&, const std::string& v) {
       o.tarball = v;
       o.fromTarball = true;
     }},
    {"at", "ADDR", "flash address of the archive (default 0)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.at = static_cast<uint32_t>(parseNumber(n, v, 0xFFFFFFFFu));
     }},
    {"capacity", "BYTES", "flash size for --tarball (default 64 MiB)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.capacity = static_cast<uint32_t>(parseNumber(n, v, 0xFFFFFFFFu));
       if (o.capacity == 0) throw UsageError(n + " must be more than 0");
     }},
    {"tarball-addr", "ADDR", "value of the tarball address register (default: --at, or 0)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.tarballAddr = static_cast<uint32_t>(parseNumber(n, v, 0xFFFFFFFFu));
       o.tarballAddrSet = true;
     }},
    {"drop", "P", "drop each request with probability P (0 to 1)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.faults.dropRequests = parseProbability(n, v);
     }},
    {"drop-replies", "P", "serve each request but drop its reply with probability P",
     [](Options& o, const std::string& n, const std::string& v) {
       o.faults.dropReplies = parseProbability(n, v);
     }},
    {"delay-ms", "N", "delay each reply by N milliseconds",
     [](Options& o, const std::string& n, const std::string& v) {
       o.faults.delayMs = static_cast<unsigned>(parseNumber(n, v, 0xFFFFFFFFu));
     }},
    {"stop-after", "N", "answer nothing after the first N requests (0: never stop)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.faults.stopAfterRequests = parseNumber(n, v, UINT64_MAX);
     }},
    {"bus-error-at", "N", "answer the N-th PROM READ command with a bus error (0: none)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.faults.busErrorAtRead = parseNumber(n, v, UINT64_MAX);
     }},
    {"seed", "N", "seed of the random drops (default: a fresh one, printed)",
     [](Options& o, const std::string& n, const std::string& v) {
       o.faults.seed = parseNumber(n, v, UINT64_MAX);
       o.seedSet = true;
     }},
    {"write-image", "OUT", "write the flash image to OUT and exit without serving",
     [](Options& o, const std::string&, const std::string& v) { o.writeImage = v; }},
    {"help", "", "show this text",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
};
const size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

std::string usageText() {
  std::string text =
      "usage: velk-board-emu (--image FILE | --tarball FILE [--at ADDR] [--capacity BYTES])\n"
      "                      [OPTION]...\n"
      "\n"
      "Serves an emulated board over UDP (TBQ version 2): four registers at 0x400 (the tarball\n"
      "address register at 0x404) and an N25Q PROM controller at 0x2000000.\n"
      "\n";
  for (const OptionRow& row : OPTIONS) {
    std::string left = std::string("  --") + row.name;
    if (*row.value) left += std::string(" ") + row.value;
    left.resize(std::max<size_t>(left.size() + 2, 23), ' ');
    text += left + row.help + "\n";
  }
  text +=
      "\n"
      "Numbers are decimal or 0x-prefixed hexadecimal. Prints \"listening on IP:PORT\" when ready\n"
      "(followed by \", faults seeded with N\" when faults are on) and serves until SIGINT or\n"
      "SIGTERM. Exit status 0, 1 when something fails, 2 for a bad command line.\n";
  return text;
}

// The options, read with getopt_long from the table above.
Options parseOptions(int argc, char** argv) {
  std::vector<option> table;
  for (size_t i = 0; i < OPTION_COUNT; ++i)
    table.push_back(option{OPTIONS[i].name, *OPTIONS[i].value ? required_argument : no_argument,
                           nullptr, static_cast<int>(256 + i)});
  table.push_back(option{nullptr, 0, nullptr, 0});

  Options o;
  std::vector<bool> seen(OPTION_COUNT, false);
  opterr = 0;  // errors are reported here, in one line
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, "+:h", table.data(), nullptr);
    if (c == -1) break;
    if (c == 'h') {
      o.help = true;
      continue;
    }
    if (c == ':') throw UsageError(std::string(argv[optind - 1]) + " needs a value");
    if (c == '?' && optopt >= 256)
      throw UsageError(std::string("--") + OPTIONS[optopt - 256].name + " takes no value");
    if (c == '?') {
      const std::string arg = argv[optind - 1];
      throw UsageError("unknown option '" + arg.substr(0, arg.find('=')) + "'");
    }
    const size_t i = static_cast<size_t>(c - 256);
    const std::string name = std::string("--") + OPTIONS[i].name;
    if (seen[i]) throw UsageError(name + " given more than once");
    seen[i] = true;
    OPTIONS[i].apply(o, name, optarg ? optarg : "");
  }
  if (optind < argc) throw UsageError("unexpected argument '" + std::string(argv[optind]) + "'");
  if (o.help) return o;

  const auto given = [&](const char* name) {
    for (size_t i = 0; i < OPTION_COUNT; ++i)
      if (std::strcmp(OPTIONS[i].name, name) == 0) return static_cast<bool>(seen[i]);
    return false;
  };
  const bool image = given("image");
  if (image && given("tarball")) throw UsageError("--image and --tarball exclude each other");
  if (!image && !given("tarball"))
    throw UsageError("one of --image FILE or --tarball FILE is required");
  if (image && given("at")) throw UsageError("--at goes with --tarball, not --image");
  if (image && given("capacity"))
    throw UsageError("--capacity goes with --tarball; an image's size is its capacity");
  in_addr unused;
  if (::inet_pton(AF_INET, o.address.c_str(), &unused) != 1)
    throw UsageError("cannot listen on " + o.address + ":" + std::to_string(o.port) +
                     ": not an IPv4 address");
  return o;
}

bool faultsOn(const velk_emu::Faults& f) {
  return f.dropRequests > 0 || f.dropReplies > 0 || f.delayMs > 0 || f.stopAfterRequests > 0 ||
         f.busErrorAtRead > 0;
}

// A raw flash image: its size is the capacity.
velk_emu::BoardBuilder imageBoard(const Options& o) {
  const std::vector<uint8_t> image = readFile(o.image);
  try {
    return velk_emu::BoardBuilder().flashImage(image);
  } catch (const std::runtime_error& e) {
    throw Failure("image " + o.image + ": " + e.what());
  }
}

// An erased flash of --capacity bytes with the archive stored at --at.
velk_emu::BoardBuilder tarballBoard(const Options& o) {
  const std::vector<uint8_t> archive = readFile(o.tarball);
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

int run(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  if (o.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  velk_emu::BoardBuilder board = o.fromTarball ? tarballBoard(o) : imageBoard(o);
  board.tarballAddress(o.tarballAddrSet ? o.tarballAddr : o.at)
      .name(o.address + ":" + std::to_string(o.port));
  if (!o.writeImage.empty()) {
    writeFile(o.writeImage, board.image());
    return 0;
  }
  velk_emu::Faults faults = o.faults;
  if (!o.seedSet) {
    std::random_device device;
    faults.seed = (static_cast<uint64_t>(device()) << 32) | device();
  }

  // Block the stop signals before the serving thread starts, so that it inherits the mask and
  // the main thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
    throw Failure("cannot block SIGINT and SIGTERM");

  std::unique_ptr<velk_emu::BoardServer> server;
  try {
    server.reset(new velk_emu::BoardServer(board.build(), o.address, o.port, faults));
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  std::printf("listening on %s:%u", o.address.c_str(), static_cast<unsigned>(server->port()));
  if (faultsOn(faults))
    std::printf(", faults seeded with %llu", static_cast<unsigned long long>(faults.seed));
  std::printf("\n");
  std::fflush(stdout);

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
    return 1;
  }
}
