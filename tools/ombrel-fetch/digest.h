// The SHA-256 of the archive a fetch read, with OpenSSL's libcrypto: what --json reports, so
// that a script can tell two reads of a PROM apart and check the file it finds in DIR.
#ifndef OMBREL_FETCH_DIGEST_H
#define OMBREL_FETCH_DIGEST_H

#include <string>

namespace ombrel_fetch {

// The SHA-256, in lower-case hex, of the file open on `fd`, read from its start to its end
// with pread (the file's offset is left alone). Throws StepError (transaction.h) naming
// `shownAs` when it cannot be read or hashed.
std::string sha256OfFile(int fd, const std::string& shownAs);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_DIGEST_H
