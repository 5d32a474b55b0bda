// A scratch directory, header-only and with nothing but the standard library, so that the
// tests, the benchmarks and the fuzz target all use this one.
#ifndef OMBREL_TESTS_COMMON_SCRATCH_DIR_H
#define OMBREL_TESTS_COMMON_SCRATCH_DIR_H

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ombrel_test {

// A fresh directory <parent>/<prefix>XXXXXX, removed with everything in it at the end;
// std::runtime_error naming the template when it cannot be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "ombrel-test-",
                      const std::string& parent = "/tmp") {
    std::string templ = parent + "/" + prefix + "XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr)
      throw std::runtime_error("cannot create a scratch directory " + templ + ": " +
                               std::strerror(errno));
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_SCRATCH_DIR_H
