// The reader object behind IOmbrel.
#ifndef OMBREL_OMBREL_H
#define OMBREL_OMBREL_H

#include <stdint.h>

#include <fstream>
#include <string>

#include "src/ombrel_api.h"
#include "velk/velk_devices.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
#endif

class IOmbrelImpl : public IOmbrel {
 public:
  explicit IOmbrelImpl(const std::string& ipAddr);

  virtual const uint32_t getStartAddress() const override { return startAddress; }
  virtual const uint32_t getEndAddress() const override { return endAddress; }
  virtual const uint32_t getTarballSize() const override { return endAddress - startAddress; }
  virtual void setOutputDir(const std::string& dir) override;
  virtual void setFileName(const std::string& name) override;
  virtual void readTarball() override;
  virtual void untar(bool stripRootDir) const override;

  virtual ~IOmbrelImpl() {}

 private:
  // Writes one PROM word to `file`, most significant byte first. With `trim_tail`, the word
  // is the archive's last: its trailing 0xFF erase fill becomes 0x00, or a 0x00 is appended
  // when it has none.
  void copyWord(const uint32_t& word, std::ofstream* file, bool trim_tail);

  std::string dirName;
  std::string fileName;
  std::string outputFile;
  EEProm prom;
  uint32_t startAddress;
  uint32_t endAddress;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif  // OMBREL_OMBREL_H
