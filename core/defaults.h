// What the library and ombrel-fetch take when the caller names nothing else: the directory the
// archive goes to, its file name there, and the bounds on what ombrel-fetch unpacks. Header-only
// constants, so that each default is written once and the help texts print these values.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_DEFAULTS_H
#define OMBREL_CORE_DEFAULTS_H

#include <stdint.h>

namespace ombrel {
namespace core {

// DIR: the working directory.
const char* const DEFAULT_DIR = ".";
// The archive's file name in DIR.
const char* const DEFAULT_FILE_NAME = "yaml.tar.gz";
// The most bytes the archive's regular files may hold unpacked: 1 GiB.
const uint64_t DEFAULT_MAX_UNPACKED_BYTES = uint64_t(1) << 30;
// The most files (regular files and hard links) the archive may unpack.
const uint64_t DEFAULT_MAX_FILES = 100000;

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_DEFAULTS_H
