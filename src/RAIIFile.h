// Holds one output file open for the life of a scope.
#ifndef OMBREL_RAIIFILE_H
#define OMBREL_RAIIFILE_H

#include <fstream>
#include <ios>
#include <memory>
#include <string>

class RAIIFile {
 public:
  // Opens `name` with `mode` as given; throws std::runtime_error when it cannot.
  RAIIFile(const std::string& name, const std::ios_base::openmode& mode);
  virtual ~RAIIFile() { file.close(); }

  std::ofstream* f() { return &file; }

 private:
  // The stream's buffer; declared before the stream, which writes into it until it closes.
  std::unique_ptr<char[]> buffer;
  std::ofstream file;
};

#endif  // OMBREL_RAIIFILE_H
