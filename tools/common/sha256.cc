/*
 * Computes SHA-256 digests through libcrypto's EVP interface. The constructor starts the digest,
 * update adds bytes and hexDigest ends it, so no update may follow; sha256Hex runs the whole
 * sequence for one buffer.
 */
#include "tools/common/sha256.h"

#include <openssl/evp.h>

#include <boost/algorithm/hex.hpp>
#include <iterator>

namespace ombrel {
namespace tool {

namespace {

EVP_MD_CTX* contextOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

[[noreturn]] void failed() { throw DigestError("libcrypto failed to compute a SHA-256"); }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) failed();
  if (EVP_DigestInit_ex(contextOf(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    EVP_MD_CTX_free(contextOf(context_));
    failed();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(contextOf(context_)); }

void Sha256::update(const void* data, size_t size) {
  if (size != 0 && EVP_DigestUpdate(contextOf(context_), data, size) != 1) failed();
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(contextOf(context_), digest, &length) != 1) failed();
  std::string text;
  // Two digits for each byte: 32 bytes become 64 characters.
  boost::algorithm::hex_lower(digest, digest + length, std::back_inserter(text));
  return text;
}

std::string sha256Hex(const uint8_t* data, size_t size) {
  Sha256 digest;
  digest.update(data, size);
  return digest.hexDigest();
}

}  // namespace tool
}  // namespace ombrel
