// One SHA-256 for the tools, from OpenSSL's libcrypto, written in lower-case hexadecimal:
// ombrel-fetch reports it for the archive file it wrote, ombrel-pack prints it for the file a
// fetch of its image writes, so that the two compare as they are.
// A library of its own, so that only the programs that print a digest link libcrypto.
#ifndef OMBREL_TOOLS_SHA256_H
#define OMBREL_TOOLS_SHA256_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ombrel {
namespace tool {

// libcrypto failed (no memory, say).
struct DigestError : std::runtime_error {
  explicit DigestError(const std::string& what) : std::runtime_error(what) {}
};

// A SHA-256 fed piece by piece. Throws DigestError when libcrypto fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // The digest of everything given, 64 lower-case hexadecimal digits; once.
  std::string hexDigest();

 private:
  void* context_;  // libcrypto's EVP_MD_CTX
};

// The SHA-256 of `size` bytes at `data`, in lower-case hexadecimal.
std::string sha256Hex(const uint8_t* data, size_t size);

}  // namespace tool
}  // namespace ombrel

#endif  // OMBREL_TOOLS_SHA256_H
