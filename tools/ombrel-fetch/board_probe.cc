#include "board_probe.h"

#include "command_line.h"
#include "velk/velk_api.h"
#include "velk/velk_devices.h"

namespace ombrel_fetch {

uint32_t promWordAt(const std::string& address, uint32_t at) {
  // The board as the library describes it: TBQ version 2 over UDP port 8192, the PROM
  // controller at 0x2000000 of the memory space.
  NetIODev board = INetIODev::create("udp", address.c_str());
  MMIODev mmio = IMMIODev::create("mmio", 0x80000000, LE);
  AxiMicronN25Q controller = IAxiMicronN25Q::create("prom");
  ProtoStackBuilder builder = IProtoStackBuilder::create();
  builder->setTBQVersion(IProtoStackBuilder::TBQ_UDP_V2);
  builder->setUdpPort(8192);
  board->addAtStack(mmio, builder);
  mmio->addAtAddress(controller, 0x2000000, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);
  Path path = Hub(board)->findByName("mmio/prom");
  EEProm prom = IEEProm::create(path);
  prom->setAddr32BitMode(true);
  uint32_t block[64] = {0};
  prom->readProm(at, block);
  return block[0];
}

std::string describeFirstWord(uint32_t word) {
  const std::string shown = "the first word is " + ombrel::tool::hex32(word);
  if (word == 0xFFFFFFFFu) return shown + ", erased";
  if (word == 0) return shown + ", zero";
  return shown + ", which does not begin with the gzip magic 1F 8B";
}

}  // namespace ombrel_fetch
