// BoardBuilder: flash images and the tarball register of the boards it builds.
#include <gtest/gtest.h>

#include <algorithm>

#include "velk_emu/board.h"

namespace ombrel_test {
inline namespace {

using velk_emu::BoardBuilder;

// The cast keeps the low 8 bits, so values wrap after 0xFF: bytes(300, 0x10) starts at 0x10,
// reaches 0xFF at index 239, restarts at 0x00 and ends with 0x3B.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Checks the half-open range [from, to), which must lie inside the image. An empty range counts as
// erased.
bool allErased(const std::vector<uint8_t>& image, size_t from, size_t to) {
  return std::all_of(image.begin() + from, image.begin() + to, [](uint8_t b) { return b == 0xFF; });
}

TEST(BoardBuilder, DefaultIsAnErased64MiBFlashWithRegisterZero) {
  const std::vector<uint8_t> image = BoardBuilder().image();
  ASSERT_EQ(image.size(), 64u << 20);
  EXPECT_TRUE(allErased(image, 0, image.size()));
  auto board = BoardBuilder().capacity(4096).build();
  EXPECT_EQ(board->capacity(), 4096u);
  EXPECT_EQ(board->registerValue(velk_emu::TARBALL_ADDR_REGISTER), 0u);
  EXPECT_EQ(board->describe(), "emulated board");
}

TEST(BoardBuilder, TarballIsStoredAtItsAddressAndNamedByTheRegister) {
  const std::vector<uint8_t> archive = bytes(300, 0x10);
  auto board = BoardBuilder().capacity(8192).tarball(archive, 0x1000).name("b1").build();
  const std::vector<uint8_t> image = board->flash();
  ASSERT_EQ(image.size(), 8192u);
  EXPECT_TRUE(std::equal(archive.begin(), archive.end(), image.begin() + 0x1000));
  EXPECT_TRUE(allErased(image, 0, 0x1000));
  // The erased part starts right behind the archive, at 4096 + 300 = 4396, and runs to the end at
  // 8192, so a store that writes one byte too many shows up here.
  EXPECT_TRUE(allErased(image, 0x1000 + archive.size(), image.size()));
  EXPECT_EQ(board->registerValue(velk_emu::TARBALL_ADDR_REGISTER), 0x1000u);
  EXPECT_EQ(board->describe(), "b1");
}

TEST(BoardBuilder, ExplicitTarballAddressWinsWhateverTheOrder) {
  const std::vector<uint8_t> archive = bytes(8, 0);
  // The explicit address is set before tarball() here and after it in the next case. Each order
  // has its own value, 0x77 and 0x88, and neither equals the 0x100 where the archive is stored.
  EXPECT_EQ(BoardBuilder()
                .capacity(4096)
                .tarballAddress(0x77)
                .tarball(archive, 0x100)
                .build()
                ->registerValue(velk_emu::TARBALL_ADDR_REGISTER),
            0x77u);
  EXPECT_EQ(BoardBuilder()
                .capacity(4096)
                .tarball(archive, 0x100)
                .tarballAddress(0x88)
                .build()
                ->registerValue(velk_emu::TARBALL_ADDR_REGISTER),
            0x88u);
  // bytesAt leaves the register alone.
  EXPECT_EQ(BoardBuilder()
                .capacity(4096)
                .bytesAt(archive, 0x200)
                .build()
                ->registerValue(velk_emu::TARBALL_ADDR_REGISTER),
            0u);
}

TEST(BoardBuilder, DataThatDoesNotFitIsRefusedWithTheSizes) {
  const std::vector<uint8_t> archive = bytes(10, 0);
  try {
    // 0xFF8 is 4088, and 4088 + 10 = 4098 exceeds 4096 by two bytes. Neither image() nor build()
    // is called, so the exception has to come from the chain of setters itself.
    BoardBuilder().capacity(4096).tarball(archive, 0xFF8);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "archive of 10 bytes does not fit at 0xff8 in a flash of 4096 bytes");
  }
  // 0xFFFFFFFA + 10 is 0x100000004, which in 32 bits would wrap to 4 and seem to fit. The check
  // has to hold without that wrap.
  EXPECT_THROW(BoardBuilder().capacity(4096).tarball(archive, 0xFFFFFFFA), std::runtime_error);
  // Five words take 20 bytes, four more than the capacity.
  EXPECT_THROW(BoardBuilder().capacity(16).wordsAt({1, 2, 3, 4, 5}, 0), std::runtime_error);
  EXPECT_THROW(BoardBuilder().capacity(0), std::runtime_error);
  // Exactly up to the end fits.
  EXPECT_NO_THROW(BoardBuilder().capacity(4096).tarball(archive, 4096 - 10).image());
  // A later, smaller capacity is checked when the image is made.
  BoardBuilder shrunk;
  // The archive ends at 2048 + 10 = 2058, inside 4096 but outside 1024. This line stands outside
  // EXPECT_THROW, so shrinking must not throw by itself.
  shrunk.capacity(4096).tarball(archive, 0x800).capacity(1024);
  EXPECT_THROW(shrunk.image(), std::runtime_error);
}

TEST(BoardBuilder, WordsAreStoredMostSignificantByteFirst) {
  const std::vector<uint8_t> image =
      BoardBuilder().capacity(64).wordsAt({0x1F8B0800, 0x12345678}, 8).image();
  const std::vector<uint8_t> expected = {0x1F, 0x8B, 0x08, 0x00, 0x12, 0x34, 0x56, 0x78};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + 8));
  EXPECT_TRUE(allErased(image, 0, 8));
  EXPECT_TRUE(allErased(image, 16, 64));
}

TEST(BoardBuilder, StepsApplyInCallOrder) {
  const std::vector<uint8_t> data = bytes(4, 1);
  const std::vector<uint8_t> filledThenData =
      BoardBuilder().capacity(16).fill(0).bytesAt(data, 4).image();
  EXPECT_EQ(filledThenData, (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::vector<uint8_t> dataThenFilled =
      BoardBuilder().capacity(16).bytesAt(data, 4).fill(0x5A).image();
  EXPECT_EQ(dataThenFilled, std::vector<uint8_t>(16, 0x5A));
  // A later store overwrites an earlier one where they overlap.
  const std::vector<uint8_t> overlapped =
      BoardBuilder().capacity(8).bytesAt(bytes(4, 1), 0).bytesAt(bytes(2, 9), 2).image();
  // The second store starts at index 2, so 9 and 10 replace 3 and 4, while 1 and 2 survive.
  EXPECT_EQ(overlapped, (std::vector<uint8_t>{1, 2, 9, 10, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace ombrel_test
