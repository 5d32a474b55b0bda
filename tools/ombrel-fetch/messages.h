// The words ombrel-fetch uses for what it found, made from the typed results of the core and
// the framework (never from another component's text): what a first PROM word means, the PROM
// span of an archive, and which system errors point at this host rather than at the archive.
#ifndef OMBREL_FETCH_MESSAGES_H
#define OMBREL_FETCH_MESSAGES_H

#include <cstdint>
#include <string>

#include "archive/refusal.h"

namespace ombrel_fetch {

// "the first word is 0xFFFFFFFF, erased" and the like: what a first word that is no gzip magic
// says about the PROM.
std::string firstWordMeaning(uint32_t word);

// "the archive in the PROM from 0x... to 0x... (N bytes)"
std::string promSpan(uint32_t start, uint32_t end);

// Why the archive's check, or the judgement of what it unpacked, refuses it: one sentence made
// from the refusal's cause, the names in it shown escaped ("member top/dev is refused: it is a
// character device", "'top/x' is a FIFO").
std::string refusalText(const ombrel::archive::Refusal& refusal);

// Whether a failure with this errno is this host's: a full disk or quota, a file over the size
// limit, a read-only file system, an I/O error, no memory or no file descriptor left.
bool isHostError(int error);

// The host error that tar's first diagnostic ("top/x: Cannot write: No space left on device")
// names, as the system words it ("" when none). tar runs in the C locale, as this tool does.
std::string hostErrorNamedBy(const std::string& tarDiagnostic);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_MESSAGES_H
