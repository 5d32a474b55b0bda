// Where in a flash image an intact archive reads back: the hint the tools give when the gzip
// magic is not where they were told to look. An aligned address counts only when a board's reader
// started there (the scan model of prom_scan.h) ends at an erased word, and the archive check
// (archive_reader.h) reads what it wrote whole: every gzip member with its CRC-32 and ISIZE, the
// tar stream to its end, and nothing after it but the tail trim's zero bytes. The first aligned
// 1F 8B of a bitstream is no hint.
//
// The search's work is bounded: candidates are the aligned words that begin a gzip header (1F 8B,
// method 8, no reserved flag); at most `maxCandidates` of them are tried, each by inflating its
// first 64 KiB, where a bitstream's stray header fails; only one that inflates is read out whole
// and checked, and the bytes read and inflated for those have a ceiling. A search that stops at
// a limit says so.
//
// For ombrel-pack and velk-board-emu; internal to the product.
#ifndef OMBREL_ARCHIVE_PROM_SEARCH_H
#define OMBREL_ARCHIVE_PROM_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/prom_scan.h"

namespace ombrel {
namespace archive {

struct SearchBudget {
  size_t maxFound = 4;            // the search ends once this many archives are found
  uint64_t maxCandidates = 4096;  // gzip headers tried (their first 64 KiB inflated)
  // For the headers whose beginning inflates: the bytes read out of the flash for them and the
  // bytes the check inflates, all together.
  uint64_t maxBytes = 512u << 20;
  uint64_t maxInflatedBytes = uint64_t(1) << 30;
};

struct ArchiveSearch {
  std::vector<uint32_t> found;  // ascending
  // The search looked at every aligned address below the bound: nothing was left out.
  bool complete = true;
  // Where it stopped when it did not end (the first candidate not checked), and why.
  uint32_t stoppedAt = 0;
  std::string stopReason;
  uint64_t probed = 0;   // gzip headers tried
  uint64_t checked = 0;  // of them, those read out whole and checked
  uint32_t bound = 0;

  // What it found, to follow "; " in a warning: "an intact archive reads back at 0x00100000",
  // "intact archives read back at 0x00100000 and 0x00200000", or that none was found (below
  // the bound, or up to where the search stopped, and why).
  std::string said() const;
};

// The aligned addresses below both `bound` and the flash's end where an intact archive reads
// back, in ascending order, within `budget`.
ArchiveSearch findIntactArchives(const Flash& flash, uint32_t bound,
                                 const SearchBudget& budget = SearchBudget());

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_PROM_SEARCH_H
