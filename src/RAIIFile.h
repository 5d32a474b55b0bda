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
  // Opens `name` relative to the directory open on `dirFd`, for writing, created or emptied;
  // throws std::runtime_error naming `shownAs` when it cannot. Internal to the library.
  __attribute__((visibility("hidden"))) RAIIFile(int dirFd, const std::string& name,
                                                 const std::string& shownAs);
  // Writes out what is still buffered; `out` then closes the descriptor.
  virtual ~RAIIFile() { file.flush(); }

  std::ofstream* f() { return &file; }
  // Writes out what is buffered and closes the file now; false when that failed. The guard
  // writes nothing more afterwards. Internal to the library: not exported.
  __attribute__((visibility("hidden"))) bool close();
  // The open descriptor the stream writes through; what is written to it directly goes after
  // what the stream has written out. Internal to the library.
  __attribute__((visibility("hidden"))) int descriptor() const;

 private:
  // The buffer over the open descriptor that `file` writes through; declared before the
  // stream, which writes into it until it goes.
  __attribute__((visibility("hidden"))) void attach(int fd);

  std::unique_ptr<std::streambuf> out;
  std::ofstream file;
};

#endif  // OMBREL_RAIIFILE_H
