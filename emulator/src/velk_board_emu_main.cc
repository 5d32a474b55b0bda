// velk-board-emu: serves an emulated board (registers and N25Q PROM) over UDP with TBQ version 2,
// until SIGINT or SIGTERM.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <boost/make_shared.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "prom_scan.h"
#include "velk_emu/board.h"

namespace {

const char* const PROGRAM = "velk-board-emu";
const uint32_t DEFAULT_CAPACITY = 64u << 20;

const char* const USAGE =
    "usage: velk-board-emu [--address IP] [--port N]\n"
    "                      (--image FILE | --tarball FILE [--at ADDR] [--capacity BYTES])\n"
    "                      [--tarball-addr ADDR] [--drop P] [--delay-ms N] [--write-image OUT]\n"
    "\n"
    "Serves an emulated board over UDP (TBQ version 2): four registers at 0x400 (the tarball\n"
    "address register at 0x404) and an N25Q PROM controller at 0x2000000.\n"
    "\n"
    "  --address IP         address to listen on (default 127.0.0.1)\n"
    "  --port N             UDP port (default 8192; 0 picks a free one)\n"
    "  --image FILE         raw flash image; its size is the flash capacity\n"
    "  --tarball FILE       an erased flash holding FILE's bytes from --at on\n"
    "  --at ADDR            flash address of the archive (default 0)\n"
    "  --capacity BYTES     flash size for --tarball (default 64 MiB)\n"
    "  --tarball-addr ADDR  value of the tarball address register (default: --at, or 0)\n"
    "  --drop P             drop each request with probability P (0 to 1)\n"
    "  --delay-ms N         delay each reply by N milliseconds\n"
    "  --write-image OUT    write the flash image to OUT and exit without serving\n"
    "  --help               show this text\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. Prints \"listening on IP:PORT\" when ready\n"
    "and serves until SIGINT or SIGTERM.\n";

// A failure reported as one line on standard error with exit status 2.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& what) : std::runtime_error(what) {}
};

// Decimal or 0x-hexadecimal, the whole text, at most `max`.
uint64_t parseNumber(const std::string& option, const std::string& text, uint64_t max) {
  size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == text.size()) throw Failure(option + ": not a number: '" + text + "'");
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      throw Failure(option + ": not a number: '" + text + "'");
    }
    if (value > (max - digit) / base)
      throw Failure(option + ": " + text + " is out of range (at most " + std::to_string(max) +
                    ")");
    value = value * base + digit;
  }
  return value;
}

double parseProbability(const std::string& option, const std::string& text) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
    throw Failure(option + ": not a probability: '" + text + "'");
  errno = 0;
  char* end = nullptr;
  const double p = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size())
    throw Failure(option + ": not a probability: '" + text + "'");
  if (!(p >= 0 && p <= 1)) throw Failure(option + ": " + text + " is not between 0 and 1");
  return p;
}

std::vector<uint8_t> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw Failure("cannot read " + path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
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
  uint32_t at = 0;
  uint32_t capacity = DEFAULT_CAPACITY;
  bool tarballAddrSet = false;
  uint32_t tarballAddr = 0;
  double drop = 0;
  unsigned delayMs = 0;
  std::string writeImage;
};

// Returns false when --help was asked for.
bool parseOptions(int argc, char** argv, Options* o) {
  static const char* const withValue[] = {
      "--address",  "--port",         "--image", "--tarball",  "--at",
      "--capacity", "--tarball-addr", "--drop",  "--delay-ms", "--write-image"};
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return false;

  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.compare(0, 2, "--") != 0) throw Failure("unexpected argument '" + arg + "'");
    std::string value;
    bool hasValue = false;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    bool known = false;
    for (const char* name : withValue) known = known || arg == name;
    if (!known) throw Failure("unknown option '" + arg + "'");
    if (!hasValue) {
      if (i + 1 >= argc) throw Failure(arg + " needs a value");
      value = argv[++i];
    }
    if (!given.emplace(arg, value).second) throw Failure(arg + " given more than once");
  }

  for (const auto& entry : given) {
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    if (name == "--address") {
      o->address = value;
    } else if (name == "--port") {
      o->port = static_cast<uint16_t>(parseNumber(name, value, 0xFFFF));
    } else if (name == "--image") {
      o->image = value;
    } else if (name == "--tarball") {
      o->tarball = value;
    } else if (name == "--at") {
      o->at = static_cast<uint32_t>(parseNumber(name, value, 0xFFFFFFFFu));
    } else if (name == "--capacity") {
      o->capacity = static_cast<uint32_t>(parseNumber(name, value, 0xFFFFFFFFu));
      if (o->capacity == 0) throw Failure("--capacity must be more than 0");
    } else if (name == "--tarball-addr") {
      o->tarballAddr = static_cast<uint32_t>(parseNumber(name, value, 0xFFFFFFFFu));
      o->tarballAddrSet = true;
    } else if (name == "--drop") {
      o->drop = parseProbability(name, value);
    } else if (name == "--delay-ms") {
      o->delayMs = static_cast<unsigned>(parseNumber(name, value, 0xFFFFFFFFu));
    } else if (name == "--write-image") {
      o->writeImage = value;
    }
  }

  const bool image = given.count("--image") != 0;
  const bool tarball = given.count("--tarball") != 0;
  if (image && tarball) throw Failure("--image and --tarball exclude each other");
  if (!image && !tarball) throw Failure("one of --image FILE or --tarball FILE is required");
  if (image && given.count("--at")) throw Failure("--at goes with --tarball, not --image");
  if (image && given.count("--capacity"))
    throw Failure("--capacity goes with --tarball; an image's size is its capacity");
  return true;
}

std::vector<uint8_t> buildImage(const Options& o) {
  if (!o.image.empty()) {
    std::vector<uint8_t> image = readFile(o.image);
    if (image.empty()) throw Failure("image " + o.image + " is empty");
    if (image.size() > 0xFFFFFFFFull)
      throw Failure("image " + o.image + " is larger than 32-bit addresses reach");
    return image;
  }
  const std::vector<uint8_t> archive = readFile(o.tarball);
  std::vector<uint8_t> image;
  try {
    image = velk_emu::BoardBuilder().capacity(o.capacity).tarball(archive, o.at).image();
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
  return image;
}

int run(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, &o)) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  std::vector<uint8_t> image = buildImage(o);
  if (!o.writeImage.empty()) {
    writeFile(o.writeImage, image);
    return 0;
  }
  const uint32_t reg = o.tarballAddrSet ? o.tarballAddr : o.at;

  // Block the stop signals before the serving thread starts, so that it inherits the mask and
  // the main thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
    throw Failure("cannot block SIGINT and SIGTERM");

  auto model = boost::make_shared<velk_emu::BoardModel>(std::move(image), reg,
                                                        o.address + ":" + std::to_string(o.port));
  velk_emu::Faults faults;
  faults.dropRequests = o.drop;
  faults.delayMs = o.delayMs;
  std::unique_ptr<velk_emu::BoardServer> server;
  try {
    server.reset(new velk_emu::BoardServer(model, o.address, o.port, faults));
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  std::printf("listening on %s:%u\n", o.address.c_str(), static_cast<unsigned>(server->port()));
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
    return 2;
  }
}
