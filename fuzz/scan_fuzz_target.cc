// Fuzz target for the PROM scan: an arbitrary PROM image and start address go to readTarball()
// through an in-process board, and the outcome is checked against the scan model of
// archive/prom_scan.h, written from the stored-archive layout alone and shared with ombrel-pack
// and velk-board-emu: the words from the start address up to the first erased word, the last of
// them with the tail trim, the end address, the printed lines, and the errors (no gzip magic,
// no end before the PROM bound). Checked here, the model cannot drift from the library.
//
// Input layout:
//   byte 0      how to place the archive: bits 0-1 pick how bytes 1-4 give the start address
//               (0 anywhere below the bound, 1 just below the bound, 2 as given, 3 in the
//               first 4 KiB); bit 2 with placing 1 fills the rest of the flash with 0x00, so
//               that no erased word follows the data
//   bytes 1-4   a 32-bit value, most significant byte first
//   byte 5      flash capacity: 4 KiB shifted left by (byte 5 mod 6), enlarged to hold the data
//   bytes 6-    the bytes stored from the start address on (wrapping at the end of the flash)
//
// Any disagreement aborts, so that libFuzzer keeps the input.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/prom_scan.h"
#include "ombrel_api.h"
#include "tests/common/scratch_dir.h"
#include "velk/velk_api.h"
#include "velk/velk_transport.h"
#include "velk_emu/board.h"

namespace {

const uint32_t PROM_BOUND = ombrel::archive::PROM_SCAN_BOUND;
const char* const BOARD_IP = "127.0.29.250";  // bound to the in-process board, never sent to

struct Fixture {
  std::unique_ptr<ombrel_test::ScratchDir> dir;  // removed when the process exits
  std::string outputFile;
  int captureFd = -1;  // standard output goes here
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

[[noreturn]] void disagree(const std::string& what) {
  std::fprintf(stderr, "scan model disagrees: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void setUp() {
  Fixture& f = fixture();
  if (f.captureFd >= 0) return;
  const char* tmp = std::getenv("TMPDIR");
  f.dir.reset(new ombrel_test::ScratchDir("ombrel-scan-fuzz-", tmp && *tmp ? tmp : "/tmp"));
  f.outputFile = *f.dir / "yaml.tar.gz";
  // The library's lines are compared with the model's; they are read back from this file.
  const std::string capture = *f.dir / "stdout";
  f.captureFd = ::open(capture.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (f.captureFd < 0) disagree("cannot open the capture file");
  std::fflush(stdout);
  if (::dup2(f.captureFd, STDOUT_FILENO) < 0) disagree("cannot redirect standard output");
}

void restartCapture() {
  std::fflush(stdout);
  if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
    disagree("cannot reset the capture file");
}

std::string captured() {
  std::fflush(stdout);
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fixture().captureFd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::vector<uint8_t> readOutput(bool* exists) {
  std::vector<uint8_t> bytes;
  const int fd = ::open(fixture().outputFile.c_str(), O_RDONLY);
  *exists = fd >= 0;
  if (fd < 0) return bytes;
  uint8_t buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  ::close(fd);
  return bytes;
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// ---- the model ----

struct Image {
  std::vector<uint8_t> flash;
  uint32_t start;
};

Image imageFrom(const uint8_t* data, size_t size) {
  uint8_t head[6] = {0, 0, 0, 0, 0, 0};
  std::memcpy(head, data, size < 6 ? size : 6);
  const uint8_t* body = size > 6 ? data + 6 : data;
  const size_t bodySize = size > 6 ? size - 6 : 0;

  const uint32_t value =
      (uint32_t(head[1]) << 24) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 8) | head[4];
  Image image;
  switch (head[0] & 3) {
    case 0:
      image.start = value % PROM_BOUND;
      break;
    case 1:
      image.start = PROM_BOUND - 1 - value % 0x2000;
      break;
    case 2:
      image.start = value;
      break;
    default:
      image.start = value % 0x1000;
      break;
  }
  // Room for the data and at least 1 KiB more, so that the data never wraps onto itself and an
  // erased stretch follows it unless the fill says otherwise.
  size_t capacity = size_t(4096) << (head[5] % 6);
  while (capacity < bodySize + 1024) capacity *= 2;
  const bool zeroFill = (head[0] & 3) == 1 && (head[0] & 4) != 0;
  image.flash.assign(capacity, zeroFill ? 0x00 : 0xFF);
  for (size_t i = 0; i < bodySize; ++i) image.flash[(image.start + i) % capacity] = body[i];
  return image;
}

struct Expected {
  std::string error;  // "" for success
  std::vector<uint8_t> file;
  uint32_t endAddress;
};

// What the shared scan model (archive/prom_scan.h) says the reader does with the image.
Expected model(const Image& image) {
  namespace scanModel = ombrel::archive;
  const scanModel::Flash flash{image.flash.data(), image.flash.size()};
  const scanModel::PromScan scan = scanModel::scanProm(flash, image.start);
  Expected e;
  e.endAddress = image.start;  // what the reader holds before a completed scan
  e.file = scanModel::scannedBytes(flash, scan);
  switch (scan.outcome) {
    case scanModel::PromScan::Outcome::Read:
      e.endAddress = scan.endAddress;
      break;
    case scanModel::PromScan::Outcome::WrongMagic:
      e.error = "Invalid GZIP header. Aborting.";
      break;
    case scanModel::PromScan::Outcome::NoEnd:
      e.error = "No end of the tarball found within the PROM. Aborting.";
      break;
  }
  return e;
}

std::string expectedLines(const Image& image, const Expected& e) {
  std::string out = "Tarball start address found: " + hex8(image.start) + "\n" +
                    "Starting reading of the tarball file from the PROM...\n";
  if (!e.error.empty()) return out;
  return out + "A valid tarball was found:\n" + "   Start address     : " + hex8(image.start) +
         "\n" + "   End address       : " + hex8(e.endAddress) + "\n" +
         "   Tarball file size : " + std::to_string(e.endAddress - image.start) + " bytes\n" +
         "The tarball was written to " + fixture().outputFile + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  const Image image = imageFrom(data, size);
  const Expected expected = model(image);

  restartCapture();
  velk::bindDirectBoard(BOARD_IP,
                        boost::make_shared<velk_emu::BoardModel>(image.flash, image.start));
  Ombrel reader = IOmbrel::create(BOARD_IP);
  velk::unbindDirectBoard(BOARD_IP);
  reader->setOutputDir(fixture().dir->path());

  std::string error;
  try {
    reader->readTarball();
  } catch (const VELKError& e) {
    disagree("the in-process board failed: " + e.getInfo());
  } catch (const std::runtime_error& e) {
    error = e.what();
  }

  if (error != expected.error)
    disagree("error \"" + error + "\", the model says \"" + expected.error + "\"");
  bool exists = false;
  const std::vector<uint8_t> file = readOutput(&exists);
  if (!exists) disagree("no output file");
  if (file != expected.file)
    disagree("output of " + std::to_string(file.size()) + " bytes, the model says " +
             std::to_string(expected.file.size()));
  if (reader->getEndAddress() != expected.endAddress)
    disagree("end address " + hex8(reader->getEndAddress()) + ", the model says " +
             hex8(expected.endAddress));
  if (reader->getTarballSize() != expected.endAddress - image.start)
    disagree("tarball size " + std::to_string(reader->getTarballSize()));
  const std::string lines = captured();
  if (lines != expectedLines(image, expected))
    disagree("printed\n" + lines + "the model says\n" + expectedLines(image, expected));
  return 0;
}
