#include "RAIIFile.h"

#include <stdexcept>

RAIIFile::RAIIFile(const std::string& name, const std::ios_base::openmode& mode) : file() {
  file.open(name.c_str(), mode);
  if (!file.is_open()) throw std::runtime_error("Unable to open output file " + name);
}
