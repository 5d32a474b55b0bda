/*
 * Describes the board to the VELK framework as a device tree and reads its start register and PROM
 * through it. The constructor attaches the memory space to the network device and the register and
 * PROM controller to the memory space, then looks both up by path. Later reads use the two
 * interfaces it keeps.
 */
#include "tools/ombrel-fetch/board.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/board_layout.h"
#include "core/failure.h"

namespace ombrel_fetch {

namespace layout = ombrel::board;

Board::Board(const std::string& address) {
  NetIODev network = INetIODev::create(layout::NETWORK_DEVICE, address.c_str());
  MMIODev memory = IMMIODev::create(layout::MEMORY_SPACE, layout::MEMORY_SPACE_BYTES, LE);
  AxiMicronN25Q controller = IAxiMicronN25Q::create(layout::PROM_CONTROLLER);
  IntField startField =
      IIntField::create(layout::TARBALL_ADDRESS_REGISTER, 32, false, 0, IIntField::RW, 0);
  ProtoStackBuilder stack = IProtoStackBuilder::create();
  stack->setTBQVersion(IProtoStackBuilder::TBQ_UDP_V2);
  stack->setUdpPort(layout::UDP_PORT);
  network->addAtStack(memory, stack);
  memory->addAtAddress(startField, layout::TARBALL_ADDRESS_OFFSET, 1, IMMIODev::STRIDE_AUTO,
                       UNKNOWN);
  memory->addAtAddress(controller, layout::PROM_CONTROLLER_OFFSET, 1, IMMIODev::STRIDE_AUTO,
                       UNKNOWN);
  root_ = network;
  startRegister_ = IScalVal_RO::create(root_->findByName(layout::TARBALL_ADDRESS_PATH));
  prom_ = IEEProm::create(root_->findByName(layout::PROM_PATH));
}

uint32_t Board::readStartAddress() {
  uint32_t start = 0;
  startRegister_->getVal(&start, 1, nullptr);
  return start;
}

void Board::selectAddressing32() { prom_->setAddr32BitMode(true); }

void Board::readBlock(uint32_t address, uint32_t* words) {
  // Stored before the read, so that when readProm throws, lastBlockAddress still gives the block
  // that failed.
  lastBlock_ = address;
  prom_->readProm(address, words);
}

std::string hostCauseOfFrameworkError() {
  // Duplicating a descriptor needs a free one, as opening a socket does, so the errno shows
  // whether the process or the system has run out.
  const int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return "";
  }
  if (errno == EMFILE) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return "this process has no file descriptor left (its limit of open files is " +
           std::to_string(files.rlim_cur) + ")";
  }
  if (errno == ENFILE) return "the system has no file descriptor left";
  // Any other error says nothing about a shortage of descriptors.
  return "";
}

}  // namespace ombrel_fetch
