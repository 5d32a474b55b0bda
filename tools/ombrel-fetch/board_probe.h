// What the tool asks the board itself, through the framework's public interface, when the
// library's answer says too little: the first PROM word where the archive should begin.
#ifndef OMBREL_FETCH_BOARD_PROBE_H
#define OMBREL_FETCH_BOARD_PROBE_H

#include <cstdint>
#include <string>

namespace ombrel_fetch {

// The PROM word at byte address `at` of the board at `address` (dotted IPv4). Throws the
// framework's error when the board does not answer.
uint32_t promWordAt(const std::string& address, uint32_t at);

// "the first word is 0xFFFFFFFF, erased" and the like: what a first word that is no gzip
// magic says about the PROM.
std::string describeFirstWord(uint32_t word);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_BOARD_PROBE_H
