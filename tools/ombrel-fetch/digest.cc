#include "digest.h"

#include <errno.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/algorithm/hex.hpp>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "descriptor.h"
#include "transaction.h"

namespace ombrel_fetch {

std::string sha256OfFile(int fd, const std::string& shownAs) {
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw StepError("cannot compute the SHA-256 of " + shownAs + ": libcrypto failed");
  std::vector<unsigned char> buffer(64 * 1024);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw StepError("cannot read " + shownAs + " back: " + ombrel::core::systemMessage(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) != 1)
      throw StepError("cannot compute the SHA-256 of " + shownAs + ": libcrypto failed");
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    throw StepError("cannot compute the SHA-256 of " + shownAs + ": libcrypto failed");
  std::string text;
  boost::algorithm::hex_lower(digest, digest + length, std::back_inserter(text));
  return text;
}

}  // namespace ombrel_fetch
