#include "src/ombrel.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/endian/conversion.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "archive/refusal.h"
#include "archive/shown_text.h"
#include "core/board_layout.h"
#include "core/defaults.h"
#include "core/failure.h"
#include "core/guard_process.h"
#include "core/output_file.h"
#include "core/prom_copy.h"
#include "core/unpack.h"
#include "src/RAIIFile.h"
#include "velk/velk_api.h"

namespace {

std::string joinOutputPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// Describes the board to the framework: the network device, its memory space, and in it the
// register that holds the archive's start address and the PROM controller.
Hub buildHier(const char* ip_addr) {
  namespace board = ombrel::board;
  NetIODev commDev = INetIODev::create(board::NETWORK_DEVICE, ip_addr);
  MMIODev mmio = IMMIODev::create(board::MEMORY_SPACE, board::MEMORY_SPACE_BYTES, LE);
  AxiMicronN25Q prom = IAxiMicronN25Q::create(board::PROM_CONTROLLER);
  IntField tarballAddr =
      IIntField::create(board::TARBALL_ADDRESS_REGISTER, 32, false, 0, IIntField::RW, 0);
  ProtoStackBuilder bldr = IProtoStackBuilder::create();

  bldr->setTBQVersion(IProtoStackBuilder::TBQ_UDP_V2);
  bldr->setUdpPort(board::UDP_PORT);

  commDev->addAtStack(mmio, bldr);
  mmio->addAtAddress(tarballAddr, board::TARBALL_ADDRESS_OFFSET, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);
  mmio->addAtAddress(prom, board::PROM_CONTROLLER_OFFSET, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);

  return commDev;
}

// The board's PROM as the core's copy reads it; the framework's errors pass through unchanged.
class FrameworkProm : public ombrel::core::PromSource {
 public:
  explicit FrameworkProm(const EEProm& prom) : prom_(prom) {}
  void selectAddressing32() override { prom_->setAddr32BitMode(true); }
  void readBlock(uint32_t address, uint32_t* words) override { prom_->readProm(address, words); }

 private:
  const EEProm& prom_;
};

// Any address inside this shared object: the guard program lies beside it.
const char libraryAnchor = 0;
// Found once, while the library is loaded: a host that loaded it by a relative name may change
// its working directory later, and the name would then lead elsewhere.
const std::string guardProgram = ombrel::core::guardBeside(&libraryAnchor);

}  // namespace

Ombrel IOmbrel::create(const std::string& ipAddr) {
  boost::shared_ptr<IOmbrelImpl> reader = boost::make_shared<IOmbrelImpl>(ipAddr);
  return Ombrel(std::move(reader));
}

IOmbrelImpl::IOmbrelImpl(const std::string& ipAddr)
    : dirName(ombrel::core::DEFAULT_DIR),
      fileName(ombrel::core::DEFAULT_FILE_NAME),
      outputFile(joinOutputPath(dirName, fileName)),
      prom(),
      startAddress(0),
      endAddress(0) {
  try {
    // The framework sees the text only up to a NUL; an address with more after it would
    // silently name another board than the one the caller wrote.
    if (ipAddr.find('\0') != std::string::npos)
      throw InvalidArgError("Invalid IP address " +
                            ombrel::text::quoted(std::string(ipAddr.c_str()), '"') +
                            " followed by more text after a NUL character");

    Hub root = buildHier(ipAddr.c_str());
    ScalVal_RO tarballAddr;
    {
      Path path = root->findByName(ombrel::board::TARBALL_ADDRESS_PATH);
      tarballAddr = IScalVal_RO::create(path);
    }
    {
      Path path = root->findByName(ombrel::board::PROM_PATH);
      prom = IEEProm::create(path);
    }
    tarballAddr->getVal(&startAddress, 1, nullptr);
    endAddress = startAddress;
    std::printf("Tarball start address found: 0x%08X\n", startAddress);
  } catch (const VELKError& e) {
    std::fprintf(stderr, "VELK Error during Ombrel object construction: %s\n",
                 ombrel::text::withoutControls(e.getInfo()).c_str());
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
  // The output directory is opened once and the file reached from it: dirName + "/" names the
  // same directory as the joined path does (the root for an empty dirName).
  const ombrel::core::Descriptor dir = ombrel::core::openDirectory(dirName + "/");
  if (!dir.valid()) throw std::runtime_error("Unable to open output file " + outputFile);
  RAIIFile output(dir.get(), ombrel::core::relativeToDirectory(fileName), outputFile);
  std::puts("Starting reading of the tarball file from the PROM...");

  try {
    FrameworkProm source(prom);
    const ombrel::core::CopyResult copied =
        ombrel::core::copyArchive(source, startAddress, output.descriptor());
    // Closed before the summary says it was written: some file systems report a failed write
    // only at the close.
    if (!output.close()) throw std::runtime_error("Unable to write output file " + outputFile);

    endAddress = copied.endAddress;
    std::puts("A valid tarball was found:");
    std::printf("   Start address     : 0x%08X\n", startAddress);
    std::printf("   End address       : 0x%08X\n", endAddress);
    std::printf("   Tarball file size : %u bytes\n", endAddress - startAddress);
    std::printf("The tarball was written to %s\n", outputFile.c_str());
  } catch (const VELKError& e) {
    std::fprintf(stderr, "VELK Error during PROM reading: %s\n",
                 ombrel::text::withoutControls(e.getInfo()).c_str());
    throw;
  } catch (const ombrel::core::CoreError& e) {
    switch (e.failure().kind) {
      case ombrel::core::FailureKind::WrongMagic:
        throw std::runtime_error("Invalid GZIP header. Aborting.");
      case ombrel::core::FailureKind::NoEnd:
        throw std::runtime_error("No end of the tarball found within the PROM. Aborting.");
      default:
        throw std::runtime_error("Unable to write output file " + outputFile);
    }
  }
}

// Part of the class's interface; the copy itself writes through the core, with the same bytes.
void IOmbrelImpl::copyWord(const uint32_t& word, std::ofstream* file, bool trim_tail) {
  unsigned char bytes[5];
  size_t count = 4;
  if (trim_tail)
    count = ombrel::core::tailTrimmedBytes(word, bytes);
  else
    boost::endian::store_big_u32(bytes, word);
  file->write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
}

void IOmbrelImpl::untar(bool stripRootDir) const {
  namespace core = ombrel::core;
  // Every text is made of the core's typed results; names that came with the archive are shown
  // escaped (shown_text.h), and no raw control character gets through in any other piece.
  const auto failure = [](const std::string& text) {
    return std::runtime_error(ombrel::text::withoutControls(text));
  };
  const auto unpackFailure = [this, &failure](const std::string& why) {
    return failure("Unable to unpack " + outputFile + " into " + dirName + ": " + why);
  };
  // The archive comes from the board and is outside input. tar unpacks it into a fresh
  // directory inside dirName, under limits it cannot get around, while the archive check reads
  // it beside tar; what tar made is then judged on disk and only then merged into dirName.
  // A host that closed its standard error gets tar's words nowhere: looked at before anything
  // is opened here, which could take the number.
  const int diagnostics = ::fcntl(STDERR_FILENO, F_GETFD) >= 0 ? STDERR_FILENO : -1;
  // dirName is opened once; the archive is reached from it, as the joined path names it.
  const core::Descriptor dir = core::openDirectory(dirName);
  if (!dir.valid())
    throw unpackFailure("the directory cannot be opened: " + core::systemMessage(errno));

  // tar writes to the same terminal; what the library printed so far must come first.
  std::fflush(stdout);
  try {
    const core::Descriptor archive =
        core::openArchive(dir.get(), core::relativeToDirectory(fileName));
    core::UnpackRequest request;
    request.dirFd = dir.get();
    request.archiveFd = archive.get();
    request.archiveShown = outputFile;
    request.stripComponents = stripRootDir ? 1 : 0;
    request.guardPath = guardProgram;
    request.diagnosticsFd = diagnostics;
    // An earlier call killed in dirName left a journal: put back or completed first, and said.
    request.recovered = [this](core::Recovery outcome, const std::string& name,
                               const std::string& detail) {
      if (outcome == core::Recovery::Discarded) return;  // nothing of DIR's to say
      if (outcome == core::Recovery::Kept)
        std::fprintf(stderr,
                     "ombrel: an unfinished unpacking in %s could not be put back (%s): it stays "
                     "in %s\n",
                     dirName.c_str(), detail.c_str(), name.c_str());
      else
        std::fprintf(stderr, "ombrel: recovered an unfinished unpacking in %s: %s\n",
                     dirName.c_str(),
                     outcome == core::Recovery::PutBack ? "put back as before" : "completed");
    };
    core::unpackArchive(request);
  } catch (const core::CoreError& e) {
    const core::Failure& f = e.failure();
    switch (f.kind) {
      case core::FailureKind::GuardUnavailable:
      case core::FailureKind::TarUnstartable:
        throw failure("Unable to start tar to unpack " + outputFile + ": " + f.reason);
      case core::FailureKind::TarFailed: {
        std::string how = f.tarStopped ? "tar was stopped" : core::describeExit(f.tarStatus);
        if (!f.tarDiagnostic.empty())
          how += ", first at member " + ombrel::text::shown(f.tarDiagnostic);
        throw failure("tar failed to unpack " + outputFile + " into " + dirName + ": " + how);
      }
      case core::FailureKind::TarStalled:
        throw failure("tar stalled unpacking " + outputFile + " into " + dirName + ": " + f.reason);
      case core::FailureKind::ArchiveRefused:
      case core::FailureKind::TreeRefused:
        throw unpackFailure(f.refusal.cause == ombrel::archive::RefusalCause::None
                                ? f.reason
                                : ombrel::archive::describeRefusal(f.refusal));
      default:
        throw unpackFailure(f.reason);
    }
  }

  std::printf("The tarball was ungziped and untared on %s\n", dirName.c_str());
  if (stripRootDir) std::puts("The root directory in the tarball was stripped");
}
