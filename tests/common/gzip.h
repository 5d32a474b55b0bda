// The tests' one gzip writer, over zlib. Header-only and free of GoogleTest, so that the fuzz
// targets use it too.
#ifndef OMBREL_TESTS_COMMON_GZIP_H
#define OMBREL_TESTS_COMMON_GZIP_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel_test {

// `size` bytes at `data` compressed by zlib into one gzip member (a 10-byte header with time 0,
// then the deflate data, its CRC-32 and size). Level 0 stores the data in uncompressed deflate
// blocks of 65535 bytes (the last one shorter), each after a 5-byte block header, from offset 10
// on, so that a test finds the data at known places. std::runtime_error when zlib fails.
inline std::vector<uint8_t> gzip(const uint8_t* data, size_t size, int level = 6) {
  z_stream z{};
  // 16 + 15 window bits: the gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: zlib refuses level " + std::to_string(level));
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(size)) + 64);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    throw std::runtime_error("gzip: zlib did not finish " + std::to_string(size) + " bytes");
  return out;
}

inline std::vector<uint8_t> gzip(const std::vector<uint8_t>& data, int level = 6) {
  return gzip(data.data(), data.size(), level);
}

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_GZIP_H
