// ombrel: fetches the configuration archive stored in a board's flash PROM.
//
// The one header a host program includes. A host calls IOmbrel::create with the board's IPv4
// address, then readTarball() to copy the archive into a local file and untar() to unpack it.
// Compiles as C++11.
#ifndef OMBREL_API_H
#define OMBREL_API_H

#include <stdint.h>

#include <boost/shared_ptr.hpp>
#include <string>

class IOmbrel;
typedef boost::shared_ptr<IOmbrel> Ombrel;

// The getters' results are declared const, which compilers warn about; the warning says
// nothing about the caller's code.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
#endif

class IOmbrel {
 public:
  // PROM byte address where the archive begins, read from the board at construction.
  virtual const uint32_t getStartAddress() const = 0;
  // PROM byte address of the first erased word after the archive, as found by the last
  // completed readTarball(); the start address until then.
  virtual const uint32_t getEndAddress() const = 0;
  // Archive bytes copied out of the PROM by the last completed readTarball(): end minus start.
  virtual const uint32_t getTarballSize() const = 0;

  // Where readTarball() writes and untar() unpacks: the file is dir + "/" + name, joined as
  // plain text. Defaults: "." and "yaml.tar.gz".
  virtual void setOutputDir(const std::string& dir) = 0;
  virtual void setFileName(const std::string& name) = 0;

  // Copies the archive from the PROM into the output file; throws on any failure.
  virtual void readTarball() = 0;
  // Unpacks the output file into the output directory with the system's tar, leaving out the
  // archive's top directory when stripRootDir is true; throws when tar fails.
  virtual void untar(bool stripRootDir) const = 0;

  virtual ~IOmbrel() {}

  // Connects to the board at ipAddr, reads where the archive starts and prints it.
  static Ombrel create(const std::string& ipAddr);
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif  // OMBREL_API_H
