// Holds one output file open for the life of a scope.
#ifndef OMBREL_RAIIFILE_H
#define OMBREL_RAIIFILE_H

#include <fstream>
#include <ios>
#include <memory>
#include <streambuf>
#include <string>

class RAIIFile {
 public:
  // Opens `name` with `mode` as given; throws std::runtime_error when it cannot.
  RAIIFile(const std::string& name, const std::ios_base::openmode& mode);
  // Writes out what is still buffered; `out` then closes the descriptor.
  virtual ~RAIIFile() { file.flush(); }

  std::ofstream* f() { return &file; }
  // Writes out what is buffered and closes the file now; false when that failed. The guard
  // writes nothing more afterwards. Internal to the library: not exported.
  __attribute__((visibility("hidden"))) bool close();

 private:
  // The buffer over the open descriptor that `file` writes through; declared before the
  // stream, which writes into it until it goes.
  std::unique_ptr<std::streambuf> out;
  std::ofstream file;
};

#endif  // OMBREL_RAIIFILE_H
