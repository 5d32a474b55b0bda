// What the command-line programs share: their two kinds of error, number options, and reading
// a whole file. Linked statically into the product's tools and the board emulator.
#ifndef OMBREL_TOOLS_COMMAND_LINE_H
#define OMBREL_TOOLS_COMMAND_LINE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel {
namespace tool {

// A bad command line: one line on standard error, exit status 2.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// A failure while doing what the command line asks (a file that cannot be read, say): one line
// on standard error, exit status 1.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& what) : std::runtime_error(what) {}
};

// The whole of `text` as a decimal or 0x-prefixed hexadecimal number of at most `max`; a
// UsageError naming `option` otherwise.
uint64_t parseNumber(const std::string& option, const std::string& text, uint64_t max);

// The bytes of the file at `path`; a Failure with the system's reason otherwise.
std::vector<uint8_t> readFile(const std::string& path);

}  // namespace tool
}  // namespace ombrel

#endif  // OMBREL_TOOLS_COMMAND_LINE_H
