#include "ombrel.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/endian/conversion.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "RAIIFile.h"
#include "archive_judge.h"
#include "archive_reader.h"
#include "tar_process.h"
#include "velk/velk_api.h"

namespace {

// The largest N25Q part holds 1 Gbit. No archive can extend past it, so a scan that gets this
// far has met a PROM without an erased word and would otherwise never end.
const uint32_t promScanLimit = 0x8000000;

const unsigned wordsPerBlock = 64;
const uint32_t bytesPerBlock = 256;
const uint32_t erasedWord = 0xFFFFFFFF;
const uint16_t gzipMagic = 0x1F8B;

std::string joinOutputPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// Describes the board to the framework: the network device, its memory space, and in it the
// register that holds the archive's start address and the PROM controller.
Hub buildHier(const char* ip_addr) {
  NetIODev commDev = INetIODev::create("udp", ip_addr);
  MMIODev mmio = IMMIODev::create("mmio", 0x80000000, LE);
  AxiMicronN25Q prom = IAxiMicronN25Q::create("prom");
  IntField tarballAddr = IIntField::create("VELK_TARBALL_ADDR_C", 32, false, 0, IIntField::RW, 0);
  ProtoStackBuilder bldr = IProtoStackBuilder::create();

  bldr->setTBQVersion(IProtoStackBuilder::TBQ_UDP_V2);
  bldr->setUdpPort(8192);

  commDev->addAtStack(mmio, bldr);
  mmio->addAtAddress(tarballAddr, 0x404, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);
  mmio->addAtAddress(prom, 0x2000000, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);

  return commDev;
}

// Stores `word` at `out`, most significant byte first, whatever the host's byte order.
inline void putWordBytes(uint32_t word, unsigned char* out) {
  boost::endian::store_big_u32(out, word);
}

// What names one file version: a file put in its place, or rewritten, differs in one of them.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {0, 0};
  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileIdentity identityOf(const std::string& path) {
  FileIdentity id;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  return id;
}

std::runtime_error writeFailure(const std::string& path) {
  return std::runtime_error("Unable to write output file " + path);
}

}  // namespace

Ombrel IOmbrel::create(const std::string& ipAddr) {
  boost::shared_ptr<IOmbrelImpl> reader = boost::make_shared<IOmbrelImpl>(ipAddr);
  return Ombrel(std::move(reader));
}

IOmbrelImpl::IOmbrelImpl(const std::string& ipAddr)
    : dirName("."),
      fileName("yaml.tar.gz"),
      outputFile(joinOutputPath(dirName, fileName)),
      prom(),
      startAddress(0),
      endAddress(0) {
  try {
    // The framework sees the text only up to a NUL; an address with more after it would
    // silently name another board than the one the caller wrote.
    if (ipAddr.find('\0') != std::string::npos)
      throw InvalidArgError("Invalid IP address \"" + std::string(ipAddr.c_str()) +
                            "\" followed by more text after a NUL character");

    Hub root = buildHier(ipAddr.c_str());
    ScalVal_RO tarballAddr;
    {
      Path path = root->findByName("mmio/VELK_TARBALL_ADDR_C");
      tarballAddr = IScalVal_RO::create(path);
    }
    {
      Path path = root->findByName("mmio/prom");
      prom = IEEProm::create(path);
    }
    tarballAddr->getVal(&startAddress, 1, nullptr);
    endAddress = startAddress;
    std::printf("Tarball start address found: 0x%08X\n", startAddress);
  } catch (const VELKError& e) {
    std::fprintf(stderr, "VELK Error during Ombrel object construction: %s\n", e.getInfo().c_str());
    throw;
  }
}

void IOmbrelImpl::setOutputDir(const std::string& dir) {
  dirName = dir;
  outputFile = joinOutputPath(dirName, fileName);
}

void IOmbrelImpl::setFileName(const std::string& name) {
  fileName = name;
  outputFile = joinOutputPath(dirName, fileName);
}

void IOmbrelImpl::readTarball() {
  RAIIFile output(outputFile, std::ios_base::out | std::ios_base::binary);
  std::puts("Starting reading of the tarball file from the PROM...");

  try {
    std::vector<uint32_t> raw_data(wordsPerBlock, 0);
    // The bytes one block adds to the file: the held-back word and up to 63 words after it.
    unsigned char block_bytes[4 * wordsPerBlock];
    bool first_loop = true;
    uint32_t addr = startAddress;
    uint32_t tail_val = 0;
    unsigned j = 0;

    for (;;) {
      // No stored archive reaches past the bound; a start at or beyond it fails before the
      // PROM is touched.
      if (addr >= promScanLimit)
        throw std::runtime_error("No end of the tarball found within the PROM. Aborting.");
      if (first_loop) prom->setAddr32BitMode(true);
      prom->readProm(addr, raw_data.data());

      if (first_loop) {
        const uint16_t header = static_cast<uint16_t>(raw_data[0] >> 16);
        if (header != gzipMagic) throw std::runtime_error("Invalid GZIP header. Aborting.");
      }

      for (j = 0; j < wordsPerBlock && raw_data[j] != erasedWord; ++j) {
      }
      if (j == 0) break;

      // The held-back word is written only now that it is known not to be the last, followed
      // by the block's words before the new held-back one. They go out in one write: a stream
      // call per word would cost more than all the rest of the scan.
      unsigned char* out = block_bytes;
      if (!first_loop) {
        putWordBytes(tail_val, out);
        out += 4;
      }
      first_loop = false;
      tail_val = raw_data[j - 1];
      for (unsigned k = 0; k + 1 < j; ++k, out += 4) putWordBytes(raw_data[k], out);
      output.f()->write(reinterpret_cast<const char*>(block_bytes), out - block_bytes);

      // A full disk shows here long before the end of a large archive.
      if (output.f()->fail()) throw writeFailure(outputFile);

      if (j < wordsPerBlock) break;
      addr += bytesPerBlock;
    }

    copyWord(tail_val, output.f(), true);
    // Closed before the summary says it was written: some file systems report a failed write
    // only at the close.
    if (!output.close()) throw writeFailure(outputFile);

    endAddress = addr + 4 * j;
    std::puts("A valid tarball was found:");
    std::printf("   Start address     : 0x%08X\n", startAddress);
    std::printf("   End address       : 0x%08X\n", endAddress);
    std::printf("   Tarball file size : %u bytes\n", endAddress - startAddress);
    std::printf("The tarball was written to %s\n", outputFile.c_str());
  } catch (const VELKError& e) {
    std::fprintf(stderr, "VELK Error during PROM reading: %s\n", e.getInfo().c_str());
    throw;
  }
}

void IOmbrelImpl::copyWord(const uint32_t& word, std::ofstream* file, bool trim_tail) {
  char bytes[5] = {0, 0, 0, 0, 0};
  putWordBytes(word, reinterpret_cast<unsigned char*>(bytes));
  std::streamsize count = 4;
  if (trim_tail) {
    int i = 3;
    while (i >= 0 && bytes[i] == static_cast<char>(0xFF)) bytes[i--] = 0;
    // No erase fill to turn into zeros: mark the end with one appended zero byte.
    if (i == 3) count = 5;
  }
  file->write(bytes, count);
}

void IOmbrelImpl::untar(bool stripRootDir) const {
  // The archive comes from the board and is outside input. Before tar writes anything, every
  // member is read and judged: no device node, FIFO or socket, no symlink that leads out of the
  // directory, no hard link to anything but the archive's own members. What tar would make of
  // the rest stays inside.
  const unsigned strip = stripRootDir ? 1 : 0;
  const auto unpackFailure = [this](const std::string& why) {
    return std::runtime_error("Unable to unpack " + outputFile + " into " + dirName + ": " + why);
  };
  // tar opens the archive by its name, after the check did. Whoever may write the directory
  // could put another file there in between: one put there while the check read makes the
  // unpacking fail, and the kernel's limits on tar hold whatever tar reads.
  const FileIdentity checked = identityOf(outputFile);
  try {
    ombrel::archive::judgeForUnpacking(ombrel::archive::inspect(outputFile), strip, dirName);
  } catch (const ombrel::archive::ArchiveError& e) {
    std::string why = e.what();
    // The archive's path begins the reading errors' texts; it is said once here.
    if (why.compare(0, outputFile.size() + 2, outputFile + ": ") == 0)
      why.erase(0, outputFile.size() + 2);
    throw unpackFailure(why);
  }
  if (!(identityOf(outputFile) == checked))
    throw unpackFailure("the archive file was replaced while it was checked");

  std::vector<std::string> args = {"tar", "-zxf", outputFile, "-C", dirName};
  if (stripRootDir) args.push_back("--strip-components=1");
  // Run as root, tar would give files the owners and set-id bits the archive names: they
  // belong to the caller with the umask applied. A colon in a path would make tar take it
  // for a remote host and start a remote shell: it is always a local file.
  args.insert(args.end(), {"--no-same-owner", "--no-same-permissions", "--force-local"});

  // tar writes to the same terminal; what the library printed so far must come first.
  std::fflush(stdout);

  // tar runs under limits it cannot get around: whatever the archive says, it makes no device
  // node, FIFO or socket, and (where the kernel has Landlock) writes nothing outside dirName.
  const ombrel::tarprocess::Outcome tar = ombrel::tarprocess::run(args, dirName, outputFile);
  if (!WIFEXITED(tar.status) || WEXITSTATUS(tar.status) != 0) {
    std::string why = ombrel::tarprocess::describeExit(tar.status);
    if (!tar.member.empty()) why += ", first at member " + tar.firstMemberError;
    throw std::runtime_error("tar failed to unpack " + outputFile + " into " + dirName + ": " +
                             why);
  }

  std::printf("The tarball was ungziped and untared on %s\n", dirName.c_str());
  if (stripRootDir) std::puts("The root directory in the tarball was stripped");
}
