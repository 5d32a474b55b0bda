/*
 * Hashes an open file in blocks of at most 64 KiB, reporting read and libcrypto failures alike as
 * StepError.
 */
#include "tools/ombrel-fetch/digest.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

#include "core/descriptor.h"
#include "tools/common/sha256.h"
#include "tools/ombrel-fetch/transaction.h"

namespace ombrel_fetch {

std::string sha256OfFile(int fd, const std::string& shownAs) {
  try {
    ombrel::tool::Sha256 digest;
    std::vector<unsigned char> buffer(64 * 1024);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
      // `at` has not moved, so the retry neither skips nor repeats bytes.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw StepError("cannot read " + shownAs + " back: " + ombrel::core::systemMessage(errno));
      if (n == 0) break;
      digest.update(buffer.data(), static_cast<size_t>(n));
      // Advances by what was read, so short reads are fine: 100000 bytes may come as 65536, then
      // 34464, then 0.
      at += n;
    }
    return digest.hexDigest();
  } catch (const ombrel::tool::DigestError&) {
    throw StepError("cannot compute the SHA-256 of " + shownAs + ": libcrypto failed");
  }
}

}  // namespace ombrel_fetch
