// ombrel-pack as the people who program boards run it: archives that a plain copy would store
// cut short or altered, packed, served by velk-board-emu, fetched with ombrel-fetch and compared
// tree by tree; --check on plain copies of the same archives; Intel HEX read back by objcopy;
// directories packed to the same bytes; and the bad input that must leave no OUT behind.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/pack/pack_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

// ---- archives ----------------------------------------------------------------------------------

// The tar stream of `dir`'s entry `top`, by the system's tar, the same bytes every time.
std::vector<uint8_t> tarOf(const ScratchDir& scratch, const std::string& dir,
                           const std::string& top) {
  const std::string file = scratch / "fixture.tar";
  const ProcessResult made =
      runProcess({"tar", "--create", "--force-local", "--format=gnu", "--sort=name", "--owner=0",
                  "--group=0", "--numeric-owner", "--mtime=@0", "--file=" + file, "-C", dir, top},
                 "", scratch / "tar.err");
  EXPECT_TRUE(succeeded(made)) << describeStatus(made) << readText(scratch / "tar.err");
  return readFile(file);
}

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Raw deflate of `data` (level 0 gives stored blocks), ended by `flush`.
std::vector<uint8_t> deflated(const uint8_t* data, size_t size, int level, int flush) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, size) + 64);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, flush);
  EXPECT_TRUE(rc == (flush == Z_FINISH ? Z_STREAM_END : Z_OK)) << rc;
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::vector<uint8_t> GZIP_HEADER = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};

// A header with a name, a comment and a header CRC, which a re-wrapping has to keep valid.
std::vector<uint8_t> namedHeader() {
  std::vector<uint8_t> h = {0x1F, 0x8B, 0x08, 0x02 | 0x08 | 0x10, 0x10, 0x20, 0x30,
                            0x40, 0x00, 0x03};
  for (const char c : std::string("top.tar")) h.push_back(static_cast<uint8_t>(c));
  h.push_back(0);
  for (const char c : std::string("board 7")) h.push_back(static_cast<uint8_t>(c));
  h.push_back(0);
  const uLong crc = crc32(0, h.data(), static_cast<uInt>(h.size()));
  h.push_back(static_cast<uint8_t>(crc));
  h.push_back(static_cast<uint8_t>(crc >> 8));
  return h;
}

std::vector<uint8_t> gzipOf(const std::vector<uint8_t>& tar, int level,
                            const std::vector<uint8_t>& header = GZIP_HEADER) {
  std::vector<uint8_t> gz = header;
  const std::vector<uint8_t> body = deflated(tar.data(), tar.size(), level, Z_FINISH);
  gz.insert(gz.end(), body.begin(), body.end());
  putLe32(gz, static_cast<uint32_t>(crc32(0, tar.data(), static_cast<uInt>(tar.size()))));
  putLe32(gz, static_cast<uint32_t>(tar.size()));
  return gz;
}

// A stored (uncompressed) archive whose bytes hold `run` 0xFF bytes in a row beginning at an
// offset congruent to `start` modulo 4, in a binary member beside the YAML.
std::vector<uint8_t> storedWithFfRun(const ScratchDir& scratch, const std::string& src, size_t run,
                                     unsigned start,
                                     const std::vector<uint8_t>& header = GZIP_HEADER) {
  writeYamlTree(src + "/top");
  std::vector<uint8_t> gz;
  for (size_t pad = 0; pad < 4; ++pad) {
    std::string blob(100 + pad, 'a');
    blob += std::string(run, '\xFF');
    blob += std::string(50, 'b');
    writeText(src + "/top/firmware/blob.bin", blob);
    gz = gzipOf(tarOf(scratch, src, "top"), 0, header);
    const std::vector<uint8_t> ffs(run, 0xFF);
    const auto at = std::search(gz.begin(), gz.end(), ffs.begin(), ffs.end());
    EXPECT_NE(at, gz.end());
    if (static_cast<size_t>(at - gz.begin()) % 4 == start) return gz;
  }
  ADD_FAILURE() << "no padding puts the run at offset " << start << " modulo 4";
  return gz;
}

// Random bytes (the same every run) with a run of eight 0xFF bytes every 4 KiB: zlib stores
// such data as it is at every setting, so only stored blocks split at the runs read back exact.
std::vector<uint8_t> incompressibleWithFfRuns(const ScratchDir& scratch, const std::string& src) {
  writeYamlTree(src + "/top");
  std::string blob(1 << 18, '\0');
  uint32_t x = 12345;
  for (char& c : blob) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  for (size_t k = 0; k + 16 < blob.size(); k += 4096) blob.replace(k, 8, 8, '\xFF');
  writeText(src + "/top/firmware/fpga.bit", blob);
  return gzipOf(tarOf(scratch, src, "top"), 0);
}

// The offset of the first aligned word 0xFFFFFFFF of `a` (erase fill counted), or -1.
long firstErasedWord(const std::vector<uint8_t>& a) {
  for (size_t i = 0; i < a.size(); i += 4) {
    bool erased = true;
    for (size_t k = i; k < i + 4; ++k) erased = erased && (k >= a.size() || a[k] == 0xFF);
    if (erased) return static_cast<long>(i);
  }
  return -1;
}

// ---- the table -------------------------------------------------------------------------------

struct ArchiveRow {
  const char* name;
  std::function<std::vector<uint8_t>(const ScratchDir&, const std::string&)> make;
  uint32_t at;
  bool fitsByAWord;      // the capacity ends right after the erased word that ends the archive
  const char* packNote;  // the line of ombrel-pack that says what it did
  const char* verdict;   // --check on a plain copy, after "IMAGE at ADDR: "; "cut short" with
                         // the address appended where the first aligned erased word lies
};

std::vector<uint8_t> deflatedYaml(const ScratchDir& scratch, const std::string& src) {
  writeYamlTree(src + "/top");
  return gzipOf(tarOf(scratch, src, "top"), 9);
}

const ArchiveRow archiveRows[] = {
    {"DeflatedYaml", deflatedYaml, 0, false, "layout: stored as given", "intact"},
    {"StoredWithAnFfRun",
     [](const ScratchDir& s, const std::string& src) { return storedWithFfRun(s, src, 300, 1); },
     0x100000, false, "layout: recompressed with zlib level 9", "cut short"},
    // An aligned erased word, with the run of 0xFF beginning 0, 1, 2 and 3 bytes before it: one
    // to three bytes of header move it away, the last needs recompressing.
    {"ErasedWordRunFromOffset0",
     [](const ScratchDir& s, const std::string& src) { return storedWithFfRun(s, src, 4, 0); },
     0x2000, false, "layout: re-wrapped the gzip header: a comment 1 byte longer", "cut short"},
    {"ErasedWordRunFromOffset3",
     [](const ScratchDir& s, const std::string& src) { return storedWithFfRun(s, src, 5, 3); },
     0x2000, false, "layout: re-wrapped the gzip header: a comment 2 bytes longer", "cut short"},
    {"ErasedWordRunFromOffset2",
     [](const ScratchDir& s, const std::string& src) { return storedWithFfRun(s, src, 6, 2); },
     0x2000, false, "layout: re-wrapped the gzip header: a comment 3 bytes longer", "cut short"},
    {"ErasedWordRunFromOffset1",
     [](const ScratchDir& s, const std::string& src) { return storedWithFfRun(s, src, 7, 1); },
     0x2000, false, "layout: recompressed with zlib level 9", "cut short"},
    {"NamedHeaderWithCrc",
     [](const ScratchDir& s, const std::string& src) {
       return storedWithFfRun(s, src, 4, 0, namedHeader());
     },
     0x2000, false, "layout: re-wrapped the gzip header: a comment 1 byte longer", "cut short"},
    {"ErasedTimeStamp",
     [](const ScratchDir& s, const std::string& src) {
       std::vector<uint8_t> gz = deflatedYaml(s, src);
       std::fill(gz.begin() + 4, gz.begin() + 8, 0xFF);
       return gz;
     },
     0, false, "layout: re-wrapped the gzip header: its modification time 0xFFFFFFFF", "cut short"},
    {"IncompressibleWithFfRuns", incompressibleWithFfRuns, 0x40, false,
     "layout: stored the tar stream in stored deflate blocks", "cut short"},
    {"FitsByAWord", deflatedYaml, 0x10000, true, "layout: stored as given", "intact"},
};

class PackTableTest : public ::testing::TestWithParam<ArchiveRow> {
 protected:
  void SetUp() override {
    src_ = scratch_ / "src";
    archive_ = GetParam().make(scratch_, src_);
    ASSERT_FALSE(archive_.empty());
    archiveFile_ = scratch_ / "given.tar.gz";
    writeFile(archiveFile_, archive_);
  }
  // The capacity given with --capacity ("" for the default).
  std::vector<std::string> capacityArgs(size_t storedSize) const {
    if (!GetParam().fitsByAWord) return {};
    return {"--capacity", std::to_string(GetParam().at + (storedSize + 3) / 4 * 4 + 4)};
  }

  ScratchDir scratch_{"ombrel-pack-test-"};
  std::string src_;
  std::vector<uint8_t> archive_;
  std::string archiveFile_;
};

TEST_P(PackTableTest, PackedArchiveFetchesAsTheSameTree) {
  const ArchiveRow& row = GetParam();
  const std::string image = scratch_ / "prom.bin";
  const std::string layout = scratch_ / "layout.txt";
  std::vector<std::string> args = {"--at", hex8(row.at), "--layout",  layout,
                                   "-o",   image,        archiveFile_};
  const std::vector<std::string> capacity = capacityArgs(archive_.size());
  args.insert(args.begin(), capacity.begin(), capacity.end());

  const ToolRun packed = pack(scratch_, args);

  ASSERT_EQ(packed.status(), 0) << packed.out << packed.err;
  if (row.fitsByAWord) {
    EXPECT_EQ(packed.err, "");
  } else {
    // A layout file for an image of the default capacity: flashrom wants the chip's size.
    EXPECT_EQ(packed.err.rfind("ombrel-pack: warning: --layout without --capacity: ", 0), 0u)
        << packed.err;
    EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;
  }
  EXPECT_NE(packed.out.find("\n" + std::string(row.packNote)), std::string::npos) << packed.out;
  EXPECT_NE(packed.out.find("VELK_TARBALL_ADDR_C: " + hex8(row.at) + "\n"), std::string::npos)
      << packed.out;
  // One size, the archive's, and the span with the erased word that ends it.
  const size_t sizeAt = packed.out.find("\narchive: ");
  ASSERT_NE(sizeAt, std::string::npos) << packed.out;
  const uint64_t stored = std::stoull(packed.out.substr(sizeAt + 10));
  const uint64_t erasedAt = row.at + (stored + 3) / 4 * 4;
  EXPECT_NE(
      packed.out.find("\nspan: " + hex8(row.at) + " to " + hex8(erasedAt + 4) +
                      ", the archive and the erased word at " + hex8(erasedAt) + " that ends it\n"),
      std::string::npos)
      << packed.out;
  // The flashrom layout names the same span, its last byte inclusive.
  char region[64];
  std::snprintf(region, sizeof region, "%08llx:%08llx ombrel-archive\n",
                static_cast<unsigned long long>(row.at),
                static_cast<unsigned long long>(erasedAt + 3));
  EXPECT_EQ(readText(layout), region);
  if (row.fitsByAWord) {
    EXPECT_EQ(fs::file_size(image), std::stoull(capacity[1]));
  }

  const std::string ip = freshBoardIp();
  BackgroundProcess board = serveImage(scratch_, image, row.at, ip);
  ASSERT_TRUE(board.waitForLine("listening on ")) << board.log();
  const std::string out = scratch_ / "out";
  fs::create_directories(out);
  const ToolRun fetched = runTool(scratch_, {FETCH, "--json", "--dir", out, ip});
  ASSERT_EQ(fetched.status(), 0) << fetched.out << fetched.err;
  EXPECT_EQ(treeOf(out, "yaml.tar.gz"), treeOf(src_ + "/top"));
  // One digest from the pack to the fetch: that of the file the fetch wrote, tail trim and all.
  const std::string digest = reportValue(packed.out, "sha256");
  EXPECT_EQ(digest.size(), 64u) << packed.out;
  EXPECT_EQ(jsonText(fetched.out, "sha256"), digest) << fetched.out;

  const ToolRun checked = pack(scratch_, {"--check", "--at", hex8(row.at), image});
  EXPECT_EQ(checked.status(), 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out.rfind(image + " at " + hex8(row.at) + ": intact: ", 0), 0u) << checked.out;
  EXPECT_EQ(reportValue(checked.out, "sha256"), digest) << checked.out;
  EXPECT_EQ(reportValue(checked.out, "span"), reportValue(packed.out, "span")) << checked.out;
  EXPECT_EQ(reportValue(checked.out, "end address"), hex8(erasedAt)) << checked.out;
  EXPECT_EQ(jsonNumber(fetched.out, "end"), erasedAt) << fetched.out;
}

TEST_P(PackTableTest, CheckTellsWhatAPlainCopyGives) {
  const ArchiveRow& row = GetParam();
  const std::string plain = scratch_ / "plain.bin";
  std::vector<std::string> args = {BOARD_EMU,    "--tarball", archiveFile_,    "--at", hex8(row.at),
                                   "--capacity", "0x1000000", "--write-image", plain};
  const ToolRun copied = runTool(scratch_, args);
  ASSERT_EQ(copied.status(), 0) << copied.err;
  // The emulator copies the file as it is, and warns when a board would not read it exact.
  const bool intact = std::string(row.verdict) == "intact";
  EXPECT_EQ(copied.err.find("would not read back exact") != std::string::npos, !intact)
      << copied.err;
  if (!intact) {
    EXPECT_NE(copied.err.find("warning: " + archiveFile_ + " would not read back exact"),
              std::string::npos)
        << copied.err;
  }

  const ToolRun checked = pack(scratch_, {"--check", "--at", hex8(row.at), plain});

  std::string verdict = row.verdict;
  if (verdict == "cut short") verdict += " at " + hex8(row.at + firstErasedWord(archive_));
  if (verdict == "altered by the tail trim")
    verdict += ": the archive's last byte 0xFF at " + hex8(row.at + archive_.size() - 1);
  EXPECT_EQ(checked.out.rfind(plain + " at " + hex8(row.at) + ": " + verdict, 0), 0u)
      << checked.out << checked.err;
  EXPECT_EQ(checked.status(), intact ? 0 : 3);

  // What the library itself reads from the plain copy agrees with the verdict.
  const std::string ip = freshBoardIp();
  BackgroundProcess board = serveImage(scratch_, plain, row.at, ip);
  ASSERT_TRUE(board.waitForLine("listening on ")) << board.log();
  const std::string out = scratch_ / "plain-out";
  fs::create_directories(out);
  // ombrel-fetch refuses what does not read back exact, and keeps what it read on request.
  const ToolRun fetched =
      runTool(scratch_, {FETCH, "--no-untar", "--keep-partial", "--dir", out, ip});
  // What is not intact is an archive problem: a non-zero status (which one is the fetch's own).
  ASSERT_EQ(fetched.status() == 0, intact) << fetched.err;
  std::vector<uint8_t> got = readFile(out + (intact ? "/yaml.tar.gz" : "/yaml.tar.gz.partial"));
  const bool exact =
      got.size() >= archive_.size() && std::equal(archive_.begin(), archive_.end(), got.begin()) &&
      std::all_of(got.begin() + archive_.size(), got.end(), [](uint8_t b) { return b == 0; });
  EXPECT_EQ(exact, intact) << got.size() << " bytes read of " << archive_.size();
}

INSTANTIATE_TEST_SUITE_P(Archives, PackTableTest, ::testing::ValuesIn(archiveRows), RowName());

// ---- directories, the real configuration, Intel HEX -------------------------------------------

// With SOURCE_DATE_EPOCH the same tree gives the same bytes, wherever it lies and whenever its
// files were touched after that time; the gzip header holds the time.
TEST(PackDirectory, SameTreeWithSourceDateEpochGivesTheSameBytesAndFetchesAsTheTree) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const std::string epoch = "1700000000";
  const auto touchAll = [](const std::string& root, std::chrono::hours ago) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - ago);
  };
  const std::string copy = scratch / "elsewhere";
  fs::copy(config, copy, fs::copy_options::recursive);
  touchAll(copy, std::chrono::hours(1));
  const auto packWithEpoch = [&](const std::string& source, const std::string& out) {
    return runTool(scratch, {"env", "SOURCE_DATE_EPOCH=" + epoch, PACK, "--top", "velk-board",
                             "--capacity", "1MiB", "-o", out, source});
  };
  const ToolRun first = packWithEpoch(config, scratch / "one.bin");
  ASSERT_EQ(first.status(), 0) << first.err;
  EXPECT_EQ(first.out.rfind("directory " + config + " archived as velk-board/: ", 0), 0u)
      << first.out;
  EXPECT_NE(first.out.find("\ntimes: modification times clamped to SOURCE_DATE_EPOCH " + epoch +
                           ", the gzip header's time\n"),
            std::string::npos)
      << first.out;
  const ToolRun second = packWithEpoch(copy, scratch / "two.bin");
  ASSERT_EQ(second.status(), 0) << second.err;
  touchAll(copy, std::chrono::hours(5));
  const ToolRun third = packWithEpoch(copy, scratch / "three.bin");
  ASSERT_EQ(third.status(), 0) << third.err;
  const std::vector<uint8_t> one = readFile(scratch / "one.bin");
  EXPECT_TRUE(one == readFile(scratch / "two.bin"));
  EXPECT_TRUE(one == readFile(scratch / "three.bin"));
  // MTIME, least significant byte first: 1700000000 is 0x6553F100.
  EXPECT_EQ(std::vector<uint8_t>(one.begin() + 4, one.begin() + 8),
            (std::vector<uint8_t>{0x00, 0xF1, 0x53, 0x65}));

  // Without it the times are the files' own, and other times give other bytes.
  const ToolRun plain = pack(scratch, {"--capacity", "1MiB", "-o", scratch / "four.bin", copy});
  ASSERT_EQ(plain.status(), 0) << plain.err;
  EXPECT_NE(plain.out.find("\ntimes: modification times as on disk\n"), std::string::npos)
      << plain.out;
  EXPECT_FALSE(one == readFile(scratch / "four.bin"));

  const std::string ip = freshBoardIp();
  BackgroundProcess board = serveImage(scratch, scratch / "one.bin", 0, ip);
  ASSERT_TRUE(board.waitForLine("listening on ")) << board.log();
  const std::string out = scratch / "out";
  fs::create_directories(out);
  const ToolRun fetched = runTool(scratch, {FETCH, "--keep-root", "--dir", out, ip});
  ASSERT_EQ(fetched.status(), 0) << fetched.err;
  EXPECT_EQ(treeOf(out + "/velk-board"), treeOf(config));
}

// A malformed SOURCE_DATE_EPOCH is a bad call: status 2, and nothing built.
TEST(PackDirectory, MalformedSourceDateEpochIsRefused) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const ToolRun r = runTool(
      scratch, {"env", "SOURCE_DATE_EPOCH=yesterday", PACK, "-o", scratch / "p.bin", config});
  EXPECT_EQ(r.status(), 2) << r.err;
  EXPECT_EQ(r.err,
            "ombrel-pack: SOURCE_DATE_EPOCH is 'yesterday': not a whole number of seconds since "
            "1970 of at most 4294967295\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(scratch / "p.bin"));
}

TEST(PackHex, ObjcopyReadsBackTheSpanOfTheImage) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  // The span crosses a 64 KiB page: two extended linear address records.
  const uint32_t at = 0x1FF00;
  const ToolRun bin = pack(scratch, {"--at", hex8(at), "-o", scratch / "prom.bin", config});
  ASSERT_EQ(bin.status(), 0) << bin.err;
  const ToolRun hex =
      pack(scratch, {"--at", hex8(at), "--format", "hex", "-o", scratch / "prom.hex", config});
  ASSERT_EQ(hex.status(), 0) << hex.err;
  const std::string hexText = readText(scratch / "prom.hex");
  EXPECT_EQ(hexText.rfind(":020000040001F9\n", 0), 0u) << hexText.substr(0, 40);
  EXPECT_NE(hexText.find(":020000040002F8\n"), std::string::npos);
  EXPECT_EQ(hexText.substr(hexText.size() - 12), ":00000001FF\n");

  // "span: 0x… to 0x…, the archive and the erased word at 0x… that ends it"
  const size_t s = hex.out.find("span: ");
  ASSERT_NE(s, std::string::npos) << hex.out;
  unsigned long from = 0, to = 0;
  ASSERT_EQ(std::sscanf(hex.out.c_str() + s, "span: 0x%lx to 0x%lx", &from, &to), 2);
  EXPECT_EQ(from, at);
  const unsigned long bytes = to - from;

  const ProcessResult copied = runProcess(
      {"objcopy", "-I", "ihex", "-O", "binary", scratch / "prom.hex", scratch / "span.bin"}, "",
      scratch / "objcopy.err");
  ASSERT_TRUE(succeeded(copied)) << readText(scratch / "objcopy.err");
  const std::vector<uint8_t> image = readFile(scratch / "prom.bin");
  const std::vector<uint8_t> span = readFile(scratch / "span.bin");
  ASSERT_EQ(span.size(), bytes);
  EXPECT_TRUE(std::equal(span.begin(), span.end(), image.begin() + at));
  EXPECT_EQ(std::vector<uint8_t>(span.end() - 4, span.end()),
            std::vector<uint8_t>(4, 0xFF));  // the erased word that ends the archive

  // Back in: --check and the emulator take the HEX file as the image it describes, placed at
  // its addresses in an erased flash.
  const ToolRun checked = pack(scratch, {"--check", "--at", hex8(at), scratch / "prom.hex"});
  EXPECT_EQ(checked.status(), 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out.rfind(scratch / "prom.hex" + " at " + hex8(at) + ": intact: ", 0), 0u)
      << checked.out;
  const ToolRun emu =
      runTool(scratch, {BOARD_EMU, "--image", scratch / "prom.hex", "--tarball-addr", hex8(at),
                        "--write-image", scratch / "from-hex.bin"});
  ASSERT_EQ(emu.status(), 0) << emu.err;
  EXPECT_EQ(emu.err, "");
  const std::vector<uint8_t> fromHex = readFile(scratch / "from-hex.bin");
  ASSERT_EQ(fromHex.size(), 0x40000u);  // the smallest power of two that holds the span
  EXPECT_TRUE(std::equal(fromHex.begin(), fromHex.end(), image.begin()));
}

// Without --at, on an image whose archive is not at 0, both programs say where it is.
TEST(PackHex, WithoutTheAddressBothProgramsNameWhereTheMagicStands) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const ToolRun hex =
      pack(scratch, {"--at", "0x30000", "--format", "hex", "-o", scratch / "prom.hex", config});
  ASSERT_EQ(hex.status(), 0) << hex.err;
  const ToolRun checked = pack(scratch, {"--check", scratch / "prom.hex"});
  EXPECT_EQ(checked.status(), 3);
  EXPECT_EQ(checked.out.rfind(scratch / "prom.hex" + " at 0x00000000: wrong magic", 0), 0u)
      << checked.out;
  EXPECT_NE(checked.err.find("warning: no gzip magic at 0x00000000 in " + scratch / "prom.hex" +
                             " (Intel HEX); an intact archive reads back at 0x00030000: try "
                             "--at 0x00030000"),
            std::string::npos)
      << checked.err;

  const ToolRun emu = runTool(
      scratch, {BOARD_EMU, "--image", scratch / "prom.hex", "--write-image", scratch / "x.bin"});
  EXPECT_EQ(emu.status(), 0) << emu.err;
  EXPECT_NE(emu.err.find("warning: no gzip magic at 0x00000000, the value of the tarball address "
                         "register, in " +
                         scratch / "prom.hex" +
                         "; an intact archive reads back at 0x00030000 (--tarball-addr "
                         "0x00030000)"),
            std::string::npos)
      << emu.err;
}

// A random bitstream ahead of the archive, holding gzip headers of its own (the first at 0x40):
// without --at, --check and the emulator name the archive's address, where --check reads it
// intact, and never a header of the bitstream, where it would not.
TEST(PackHint, ARandomBitstreamAheadOfTheArchiveGivesNoHint) {
  ScratchDir scratch("ombrel-pack-test-");
  std::vector<uint8_t> base(1 << 20, 0xFF);
  std::mt19937 rng(4);
  for (size_t a = 0; a < 0x40000; ++a) base[a] = static_cast<uint8_t>(rng());
  const uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00};
  for (size_t a = 0x40; a < 0x40000; a += 0x2000) std::copy(header, header + 4, &base[a]);
  writeFile(scratch / "base.bin", base);
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const ToolRun packed = pack(scratch, {"--image", scratch / "base.bin", "--at", "0x80000", "-o",
                                        scratch / "prom.bin", config});
  ASSERT_EQ(packed.status(), 0) << packed.err;

  const ToolRun checked = pack(scratch, {"--check", scratch / "prom.bin"});
  EXPECT_EQ(checked.status(), 3);
  EXPECT_EQ(checked.err, "ombrel-pack: warning: no gzip magic at 0x00000000 in " +
                             scratch / "prom.bin" +
                             "; an intact archive reads back at 0x00080000: try --at 0x00080000\n");
  const ToolRun there = pack(scratch, {"--check", "--at", "0x80000", scratch / "prom.bin"});
  EXPECT_EQ(there.status(), 0) << there.out;
  const ToolRun stray = pack(scratch, {"--check", "--at", "0x40", scratch / "prom.bin"});
  EXPECT_EQ(stray.status(), 3) << stray.out;

  const ToolRun emu = runTool(
      scratch, {BOARD_EMU, "--image", scratch / "prom.bin", "--write-image", scratch / "x.bin"});
  EXPECT_EQ(emu.status(), 0) << emu.err;
  EXPECT_EQ(emu.err,
            "velk-board-emu: warning: no gzip magic at 0x00000000, the value of the tarball "
            "address register, in " +
                scratch / "prom.bin" +
                "; an intact archive reads back at 0x00080000 (--tarball-addr 0x00080000)\n");

  // The bitstream alone: none is found, and both say so.
  const ToolRun none = pack(scratch, {"--check", scratch / "base.bin"});
  EXPECT_EQ(none.status(), 3);
  EXPECT_NE(none.err.find("; no intact archive reads back at any aligned address below "
                          "0x08000000\n"),
            std::string::npos)
      << none.err;
}

TEST(PackImage, BaseKeepsItsDataOutsideTheSpan) {
  ScratchDir scratch("ombrel-pack-test-");
  std::vector<uint8_t> base(1 << 20, 0xFF);
  for (size_t i = 0; i < 0x8000; ++i) base[i] = static_cast<uint8_t>(i * 31);  // a bitstream
  writeFile(scratch / "base.bin", base);
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const ToolRun packed = pack(scratch, {"--image", scratch / "base.bin", "--at", "0x8000", "-o",
                                        scratch / "p.bin", config});
  ASSERT_EQ(packed.status(), 0) << packed.err;
  const std::vector<uint8_t> image = readFile(scratch / "p.bin");
  ASSERT_EQ(image.size(), base.size());
  EXPECT_TRUE(std::equal(base.begin(), base.begin() + 0x8000, image.begin()));
  EXPECT_EQ(image[0x8000], 0x1F);
  const ToolRun checked = pack(scratch, {"--check", "--at", "0x8000", scratch / "p.bin"});
  EXPECT_EQ(checked.status(), 0) << checked.out;
}

// --replace with a smaller archive and Intel HEX: the records cover the old span whole, so that
// a programmer erases the rest of the old archive too.
TEST(PackImage, ReplaceWritesIntelHexOfTheOldSpanWhole) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const ToolRun first =
      pack(scratch, {"--at", "0x1000", "--capacity", "64K", "-o", scratch / "base.bin", config});
  ASSERT_EQ(first.status(), 0) << first.err;
  const std::string oldSpan = reportValue(first.out, "span");
  const uint64_t oldEnd = std::stoull(oldSpan.substr(oldSpan.find(" to ") + 4), nullptr, 16);
  writeYamlTree(scratch / "small");
  const ToolRun replaced =
      pack(scratch, {"--image", scratch / "base.bin", "--replace", "--at", "0x1000", "--format",
                     "hex", "-o", scratch / "new.hex", scratch / "small"});
  ASSERT_EQ(replaced.status(), 0) << replaced.err;
  EXPECT_EQ(reportValue(replaced.out, "programmed"),
            "0x00001000 to " + hex8(oldEnd) + ", the span and the erased rest of the old one")
      << replaced.out;
  uint64_t dataBytes = 0;
  std::istringstream hex(readText(scratch / "new.hex"));
  for (std::string line; std::getline(hex, line);)
    if (line.size() > 9 && line.compare(7, 2, "00") == 0)
      dataBytes += std::stoul(line.substr(1, 2), nullptr, 16);
  EXPECT_EQ(dataBytes, oldEnd - 0x1000);
}

// An Intel HEX BASE, such as the packer's own --format hex output, is placed at its addresses in
// an erased image of --capacity bytes.
TEST(PackImage, IntelHexBaseIsPlacedAtItsAddresses) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const ToolRun first = pack(scratch, {"--capacity", "1M", "-o", scratch / "a.bin", config});
  ASSERT_EQ(first.status(), 0) << first.err;
  const ToolRun firstHex = pack(scratch, {"--format", "hex", "-o", scratch / "a.hex", config});
  ASSERT_EQ(firstHex.status(), 0) << firstHex.err;

  const ToolRun packed = pack(scratch, {"--image", scratch / "a.hex", "--capacity", "2M", "--at",
                                        "0x100000", "-o", scratch / "b.bin", config});
  ASSERT_EQ(packed.status(), 0) << packed.err;
  const std::vector<uint8_t> a = readFile(scratch / "a.bin");
  const std::vector<uint8_t> b = readFile(scratch / "b.bin");
  ASSERT_EQ(b.size(), 2u << 20);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));  // the first archive, kept as it was
  for (const char* at : {"0x00000000", "0x00100000"}) {
    const ToolRun checked = pack(scratch, {"--check", "--at", at, scratch / "b.bin"});
    EXPECT_EQ(checked.status(), 0) << at << checked.out << checked.err;
  }

  // Where the HEX data is, nothing is overwritten; it is an archive, which --replace replaces.
  const ToolRun onData = pack(
      scratch, {"--image", scratch / "a.hex", "--capacity", "2M", "-o", scratch / "c.bin", config});
  EXPECT_EQ(onData.status(), 1);
  EXPECT_NE(onData.err.find("BASE " + scratch / "a.hex" +
                            " holds an intact archive at 0x00000000 (its span 0x00000000 to "),
            std::string::npos)
      << onData.err;
  EXPECT_NE(onData.err.find("; nothing is overwritten: use --replace to replace it\n"),
            std::string::npos)
      << onData.err;
  EXPECT_FALSE(fs::exists(scratch / "c.bin"));
}

// ---- signals ---------------------------------------------------------------------------------

struct SignalRow {
  const char* name;
  int sig;
  bool atTheTemporaryOut;  // sent while OUT's temporary file exists, else while the scratch does
};

const SignalRow signalRows[] = {
    {"SigintWhileArchiving", SIGINT, false},
    {"SigtermWhileArchiving", SIGTERM, false},
    {"SighupWhileArchiving", SIGHUP, false},
    {"SigtermWhileWritingOut", SIGTERM, true},
};

class PackSignalTest : public ::testing::TestWithParam<SignalRow> {};

// The names in `dir` that begin with `prefix`.
std::vector<std::string> namesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// A signal that ends ombrel-pack leaves neither its scratch directory nor a temporary OUT, and
// ends it as the signal does.
TEST_P(PackSignalTest, LeavesNoTemporaryFileBehind) {
  const SignalRow& row = GetParam();
  ScratchDir scratch("ombrel-pack-test-");
  fs::create_directories(scratch / "tmp");
  fs::create_directories(scratch / "out");
  // Random data, so that archiving and writing take a while.
  std::mt19937 rng(17);
  std::vector<uint8_t> data(24 << 20);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  fs::create_directories(scratch / "src/top");
  writeFile(scratch / "src/top/blob.yaml", data);
  const pid_t pid = spawnProcess({"env", "TMPDIR=" + scratch / "tmp", PACK, "--capacity", "64M",
                                  "-o", scratch / "out/prom.bin", scratch / "src"},
                                 scratch / "pack.out", scratch / "pack.err");
  ASSERT_GT(pid, 0);
  const std::string dir = row.atTheTemporaryOut ? scratch / "out" : scratch / "tmp";
  const std::string prefix = row.atTheTemporaryOut ? ".prom.bin." : "ombrel-pack-";
  bool seen = false, exited = false;
  for (int i = 0; i < 60000 && !seen && !exited; ++i) {  // at most a minute
    seen = !namesIn(dir, prefix).empty();
    int status = 0;
    if (!seen && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (!seen && !exited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (exited) GTEST_SKIP() << "ombrel-pack finished before " << prefix << "* appeared";
  ASSERT_TRUE(seen);
  ::kill(pid, row.sig);
  const ProcessResult r = waitProcess(pid, std::chrono::seconds(60));
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == row.sig) << describeStatus(r);
  EXPECT_EQ(namesIn(scratch / "tmp", ""), std::vector<std::string>());
  EXPECT_EQ(namesIn(scratch / "out", "."), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Rows, PackSignalTest, ::testing::ValuesIn(signalRows),
                         [](const ::testing::TestParamInfo<SignalRow>& i) { return i.param.name; });

// ---- --check verdicts without an archive to compare --------------------------------------------

TEST(PackCheck, WrongMagicAndNoEndBeforeTheBound) {
  ScratchDir scratch("ombrel-pack-test-");
  writeFile(scratch / "blank.bin", std::vector<uint8_t>(4096, 0xFF));
  ToolRun r = pack(scratch, {"--check", scratch / "blank.bin"});
  EXPECT_EQ(r.status(), 3);
  EXPECT_EQ(r.out.rfind(scratch / "blank.bin" + " at 0x00000000: wrong magic at 0x00000000", 0), 0u)
      << r.out;

  // The magic, then bytes that are no deflate data, then erased flash.
  std::vector<uint8_t> damaged(4096, 0xFF);
  const uint8_t head[] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 3, 0xFE, 0xFE, 0xFE, 0xFE, 1, 2};
  std::copy(std::begin(head), std::end(head), damaged.begin());
  writeFile(scratch / "damaged.bin", damaged);
  r = pack(scratch, {"--check", scratch / "damaged.bin"});
  EXPECT_EQ(r.status(), 3);
  EXPECT_EQ(r.out.rfind(scratch / "damaged.bin" + " at 0x00000000: damaged: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("read.tar.gz"), std::string::npos) << "names a scratch file: " << r.out;

  // Data everywhere: the image wraps, and no erased word comes before 0x8000000.
  std::vector<uint8_t> full(4096, 0x00);
  full[0] = 0x1F;
  full[1] = 0x8B;
  writeFile(scratch / "full.bin", full);
  r = pack(scratch, {"--check", scratch / "full.bin"});
  EXPECT_EQ(r.status(), 3);
  EXPECT_NE(r.out.find(": no end before the bound"), std::string::npos) << r.out;
}

// ---- bad input ---------------------------------------------------------------------------------

struct BadRow {
  const char* name;
  // Prepares the scratch directory; the arguments, where "@" is the scratch directory and OUT
  // the output file.
  std::function<void(const std::string&)> prepare;
  std::vector<std::string> args;
  int status;
  const char* message;  // part of standard error
  // Refused before anything is built: nothing on standard output (no archiving line).
  bool early = false;
  // Status 2: the usage follows (the call's form is wrong), or not (a value is).
  bool usage = false;
};

void tarGz(const std::string& dir, const std::string& name, const std::vector<std::string>& from) {
  std::vector<std::string> argv = {"tar", "-czf", dir + "/" + name};
  argv.insert(argv.end(), from.begin(), from.end());
  const ProcessResult made = runProcess(argv, "", dir + "/tar.err");
  EXPECT_TRUE(succeeded(made)) << readText(dir + "/tar.err");
}

// A device node made here, never the system's: "zero" (1,5), "null" (1,3) or "full" (1,7).
void deviceNode(const std::string& path, unsigned minor) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)), 0)
      << path << ": " << std::strerror(errno) << " (making device nodes needs root)";
}

void unixSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// `dir`/base.bin: an image of 64 KiB holding good.tar.gz, packed at `at`.
void packedBase(const std::string& dir, uint32_t at) {
  yamlArchive(dir);
  const ProcessResult packed = runProcess(
      {PACK, "--at", hex8(at), "--capacity", "64K", "-o", dir + "/base.bin", dir + "/good.tar.gz"},
      "", dir + "/pack.err");
  EXPECT_TRUE(succeeded(packed)) << readText(dir + "/pack.err");
  fs::remove(dir + "/pack.err");
}

const BadRow badRows[] = {
    {"MissingSource",
     [](const std::string&) {},
     {"-o", "OUT", "@/none"},
     1,
     "cannot use SOURCE @/none: No such file or directory"},
    {"NotAnArchive",
     [](const std::string& d) { writeText(d + "/notes.txt", "just text\n"); },
     {"-o", "OUT", "@/notes.txt"},
     1,
     "is neither a directory nor a gzip tar archive"},
    {"GzipOfNoTar",
     [](const std::string& d) {
       writeText(d + "/text", std::string(2000, 'x'));
       runProcess({"gzip", "-n", d + "/text"}, "", "");
     },
     {"-o", "OUT", "@/text.gz"},
     1,
     "is not a readable gzip tar archive"},
    {"EmptyFile",
     [](const std::string& d) { writeText(d + "/empty.tar.gz", ""); },
     {"-o", "OUT", "@/empty.tar.gz"},
     1,
     "SOURCE @/empty.tar.gz is empty"},
    {"EmptyDirectory",
     [](const std::string& d) { fs::create_directories(d + "/nothing"); },
     {"-o", "OUT", "@/nothing"},
     1,
     "SOURCE @/nothing is empty"},
    {"DeviceMember",
     [](const std::string& d) {
       fs::create_directories(d + "/src/top");
       deviceNode(d + "/src/top/zero", 5);
       tarGz(d, "dev.tar.gz", {"-C", d + "/src", "top"});
       fs::remove(d + "/src/top/zero");
     },
     {"-o", "OUT", "@/dev.tar.gz"},
     1,
     "unpacking refuses a member: "},
    {"FifoInDirectory",
     [](const std::string& d) {
       writeYamlTree(d + "/cfg");
       ASSERT_EQ(::mkfifo((d + "/cfg/pipe").c_str(), 0644), 0);
     },
     {"-o", "OUT", "@/cfg"},
     1,
     "unpacking refuses a member: "},
    {"SocketInDirectory",
     [](const std::string& d) {
       writeYamlTree(d + "/cfg");
       unixSocket(d + "/cfg/sock");
     },
     {"-o", "OUT", "@/cfg"},
     1,
     "is a socket"},
    {"LinkThatLeaves",
     [](const std::string& d) {
       writeYamlTree(d + "/cfg");
       // Inside the tree as it is stored, outside once the top directory is stripped.
       writeText(d + "/etc/passwd", "root\n");
       fs::create_symlink("../../etc/passwd", d + "/cfg/network/passwd");
     },
     {"-o", "OUT", "@/cfg"},
     1,
     "unpacking without the top directory refuses a member: member cfg/network/passwd"},
    // No single top directory: the default fetch would drop or merge members.
    {"FlatArchive",
     [](const std::string& d) {
       writeYamlTree(d + "/src");
       tarGz(d, "flat.tar.gz", {"-C", d + "/src", "board.yaml", "network"});
     },
     {"-o", "OUT", "@/flat.tar.gz"},
     1,
     "'board.yaml' lies at the top of the archive, outside any top directory; unpacking without "
     "the top directory would drop it (--keep-root unpacks the archive as it is); --flat packs it "
     "all the same"},
    {"TwoTopDirectories",
     [](const std::string& d) {
       writeYamlTree(d + "/src/one");
       writeYamlTree(d + "/src/two");
       tarGz(d, "two.tar.gz", {"-C", d + "/src", "one", "two"});
     },
     {"-o", "OUT", "@/two.tar.gz"},
     1,
     "more than one top directory"},
    {"UnalignedAddress",
     yamlArchive,
     {"--at", "0x102", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--at 0x00000102 is not a multiple of 4",
     true},
    {"AddressBeyondCapacity",
     yamlArchive,
     {"--at", "0x10000", "--capacity", "0x10000", "-o", "OUT", "@/good.tar.gz"},
     2,
     "is beyond the capacity",
     true},
    {"AddressAtTheBound",
     yamlArchive,
     {"--at", "0x8000000", "-o", "OUT", "@/good.tar.gz"},
     2,
     "at or past the scan bound 0x08000000",
     true},
    {"EndPastTheBound",
     yamlArchive,
     {"--at", "0x7FFFFF0", "--capacity", "0x10000000", "-o", "OUT", "@/good.tar.gz"},
     1,
     "more than the 12 bytes from --at to the end of the PROM and the scan bound",
     true},
    {"EndPastTheCapacity",
     yamlArchive,
     {"--at", "0xF00", "--capacity", "0x1000", "-o", "OUT", "@/good.tar.gz"},
     1,
     "more than the 252 bytes from --at to the end of the PROM",
     true},
    // The tree's archive is only known once made: past the capacity, said after archiving.
    {"DirectoryPastTheCapacity",
     [](const std::string& d) { writeYamlTree(d + "/cfg"); },
     {"--capacity", "512", "-o", "OUT", "@/cfg"},
     1,
     "past the capacity of 512 bytes"},
    {"BaseShorterThanTheSpan",
     [](const std::string& d) {
       yamlArchive(d);
       writeFile(d + "/base.bin", std::vector<uint8_t>(64, 0xFF));
     },
     {"--image", "@/base.bin", "-o", "OUT", "@/good.tar.gz"},
     1,
     "more than the 60 bytes",
     true},
    {"BaseWithDataInTheSpan",
     [](const std::string& d) {
       yamlArchive(d);
       std::vector<uint8_t> base(0x10000, 0xFF);
       base[0x1000 + 300] = 0x5A;
       writeFile(d + "/base.bin", base);
     },
     {"--image", "@/base.bin", "--at", "0x1000", "-o", "OUT", "@/good.tar.gz"},
     1,
     "holds data at 0x0000112C (byte 0x5A)"},
    {"BaseWithDataAtTheAddress",
     [](const std::string& d) {
       yamlArchive(d);
       std::vector<uint8_t> base(0x10000, 0xFF);
       base[0x1000] = 0x00;
       writeFile(d + "/base.bin", base);
     },
     {"--image", "@/base.bin", "--at", "0x1000", "-o", "OUT", "@/good.tar.gz"},
     1,
     "holds data at 0x00001000 (byte 0x00), where the archive must go",
     true},
    // Re-programming: only an archive --check reads as intact is replaced.
    {"ReplaceWithoutBase",
     yamlArchive,
     {"--replace", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--replace goes with --image BASE",
     true,
     true},
    {"IntactArchiveWithoutReplace",
     [](const std::string& d) { packedBase(d, 0x1000); },
     {"--image", "@/base.bin", "--at", "0x1000", "-o", "OUT", "@/good.tar.gz"},
     1,
     "holds an intact archive at 0x00001000 (its span 0x00001000 to 0x0000",
     true},
    {"ReplaceOverData",
     [](const std::string& d) {
       yamlArchive(d);
       std::vector<uint8_t> base(0x10000, 0xFF);
       std::fill(base.begin() + 0x1000, base.begin() + 0x1100, 0x5A);
       writeFile(d + "/base.bin", base);
     },
     {"--image", "@/base.bin", "--replace", "--at", "0x1000", "-o", "@/base.bin", "@/good.tar.gz"},
     1,
     "holds no intact archive at 0x00001000 to replace: wrong magic at 0x00001000",
     true},
    {"ReplaceOverErased",
     [](const std::string& d) {
       yamlArchive(d);
       writeFile(d + "/base.bin", std::vector<uint8_t>(0x10000, 0xFF));
     },
     {"--image", "@/base.bin", "--replace", "--at", "0x1000", "-o", "OUT", "@/good.tar.gz"},
     1,
     "is erased at 0x00001000: it holds no archive there to replace",
     true},
    // OUT is BASE: refused, it stays as it was.
    {"ReplaceADamagedArchive",
     [](const std::string& d) {
       packedBase(d, 0x1000);
       std::vector<uint8_t> base = readFile(d + "/base.bin");
       base[0x1000 + 100] ^= 0x55;  // inside the deflate data: the CRC-32 no longer matches
       writeFile(d + "/base.bin", base);
     },
     {"--image", "@/base.bin", "--replace", "--at", "0x1000", "-o", "@/base.bin", "@/good.tar.gz"},
     1,
     "holds no intact archive at 0x00001000 to replace: damaged: ",
     true},
    {"ReplaceRunsIntoData",
     [](const std::string& d) {
       packedBase(d, 0x1000);
       std::vector<uint8_t> base = readFile(d + "/base.bin");
       base[0x1800] = 0x00;  // past the old span, inside the larger new one
       writeFile(d + "/base.bin", base);
       std::mt19937 random(7);
       std::vector<uint8_t> blob(4000);
       for (uint8_t& b : blob) b = static_cast<uint8_t>(random());
       fs::create_directories(d + "/big/top");
       writeFile(d + "/big/top/blob.bin", blob);
     },
     {"--image", "@/base.bin", "--replace", "--at", "0x1000", "-o", "@/base.bin", "@/big/top"},
     1,
     "holds data at 0x00001800 (byte 0x00), where the span 0x00001000 to "},
    // OUT: a new file or a regular one; nothing else is written to or replaced.
    {"OutInMissingDirectory",
     yamlArchive,
     {"-o", "@/no/such/dir/prom.bin", "@/good.tar.gz"},
     1,
     "cannot write @/no/such/dir/prom.bin: No such file or directory",
     true},
    {"OutIsADirectory",
     [](const std::string& d) {
       yamlArchive(d);
       fs::create_directories(d + "/taken");
     },
     {"-o", "@/taken", "@/good.tar.gz"},
     1,
     "OUT @/taken is a directory: only a new file or an existing regular file is written",
     true},
    {"OutIsASymlinkToAFile",
     [](const std::string& d) {
       yamlArchive(d);
       writeText(d + "/kept.bin", "keep me\n");
       fs::create_symlink("kept.bin", d + "/link.bin");
     },
     {"-o", "@/link.bin", "@/good.tar.gz"},
     1,
     "OUT @/link.bin is a symbolic link",
     true},
    {"OutIsADanglingSymlink",
     [](const std::string& d) {
       yamlArchive(d);
       fs::create_symlink("nowhere.bin", d + "/link.bin");
     },
     {"-o", "@/link.bin", "@/good.tar.gz"},
     1,
     "OUT @/link.bin is a symbolic link",
     true},
    {"OutIsAFifo",
     [](const std::string& d) {
       yamlArchive(d);
       ASSERT_EQ(::mkfifo((d + "/out.fifo").c_str(), 0644), 0);
     },
     {"-o", "@/out.fifo", "@/good.tar.gz"},
     1,
     "OUT @/out.fifo is a FIFO",
     true},
    {"OutIsADeviceNode",
     [](const std::string& d) {
       yamlArchive(d);
       deviceNode(d + "/null", 3);
     },
     {"-o", "@/null", "@/good.tar.gz"},
     1,
     "OUT @/null is a character device",
     true},
    {"OutIsASocket",
     [](const std::string& d) {
       yamlArchive(d);
       unixSocket(d + "/out.sock");
     },
     {"-o", "@/out.sock", "@/good.tar.gz"},
     1,
     "OUT @/out.sock is a socket",
     true},
    {"OutIsADirectoryWithATreeToArchive",
     [](const std::string& d) {
       writeYamlTree(d + "/cfg");
       fs::create_directories(d + "/taken");
     },
     {"-o", "@/taken", "@/cfg"},
     1,
     "OUT @/taken is a directory",
     true},
    // Inputs: regular files only, never more than fits.
    {"SourceIsAFifo",
     [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/in.fifo").c_str(), 0644), 0); },
     {"-o", "OUT", "@/in.fifo"},
     1,
     "SOURCE @/in.fifo is neither a directory nor a gzip tar archive: it is no regular file",
     true},
    {"SourceIsAZeroDevice",
     [](const std::string& d) { deviceNode(d + "/zero", 5); },
     {"-o", "OUT", "@/zero"},
     1,
     "SOURCE @/zero is neither a directory nor a gzip tar archive: it is no regular file",
     true},
    {"BaseIsAZeroDevice",
     [](const std::string& d) {
       yamlArchive(d);
       deviceNode(d + "/zero", 5);
     },
     {"--image", "@/zero", "-o", "OUT", "@/good.tar.gz"},
     1,
     "BASE @/zero is a character device: only a regular file is read",
     true},
    {"BaseIsAFifo",
     [](const std::string& d) {
       yamlArchive(d);
       ASSERT_EQ(::mkfifo((d + "/base.fifo").c_str(), 0644), 0);
     },
     {"--image", "@/base.fifo", "-o", "OUT", "@/good.tar.gz"},
     1,
     "BASE @/base.fifo is a FIFO: only a regular file is read",
     true},
    {"CheckOfAZeroDevice",
     [](const std::string& d) { deviceNode(d + "/zero", 5); },
     {"--check", "@/zero"},
     4,
     "IMAGE @/zero is a character device: only a regular file is read",
     true},
    {"CheckOfAFifo",
     [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/img.fifo").c_str(), 0644), 0); },
     {"--check", "@/img.fifo"},
     4,
     "IMAGE @/img.fifo is a FIFO: only a regular file is read",
     true},
    // The command line.
    {"NoArguments", [](const std::string&) {}, {}, 2, "SOURCE is missing", true, true},
    {"NoOutput", yamlArchive, {"@/good.tar.gz"}, 2, "-o OUT is required", true, true},
    {"UnknownOption",
     yamlArchive,
     {"--bogus", "-o", "OUT", "@/good.tar.gz"},
     2,
     "unknown option '--bogus'",
     true,
     true},
    {"BadFormat",
     yamlArchive,
     {"--format", "srec", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--format takes bin or hex",
     true},
    {"AddressNotANumber",
     yamlArchive,
     {"--at", "12q", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--at: not a number: '12q'",
     true},
    {"CapacityInPowersOfTen",
     yamlArchive,
     {"--capacity", "1MB", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--capacity: not a number: '1MB'; a number is decimal or 0x-prefixed hexadecimal, with an "
     "optional suffix k, m or g (also written K, M, G or KiB, MiB, GiB)",
     true},
    // The layout file: for a raw image, another file than OUT, following OUT's rules.
    {"LayoutWithIntelHex",
     yamlArchive,
     {"--format", "hex", "--layout", "@/l.txt", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--layout goes with a raw image (--format bin)",
     true,
     true},
    {"LayoutIsOut",
     yamlArchive,
     {"--layout", "OUT", "-o", "OUT", "@/good.tar.gz"},
     2,
     "is OUT as well",
     true},
    {"LayoutIsStandardOutput",
     yamlArchive,
     {"--layout", "-", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--layout takes a file name, not '-'",
     true},
    {"LayoutIsADirectory",
     [](const std::string& d) {
       yamlArchive(d);
       fs::create_directories(d + "/taken");
     },
     {"--layout", "@/taken", "-o", "OUT", "@/good.tar.gz"},
     1,
     "LAYOUT @/taken is a directory: only a new file or an existing regular file is written",
     true},
    {"CapacityTooLarge",
     yamlArchive,
     {"--capacity", "5G", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--capacity: 5G is out of range",
     true},
    {"RawImageWithCapacity",
     yamlArchive,
     {"--image", "@/good.tar.gz", "--capacity", "4096", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--capacity goes with an Intel HEX BASE; a raw BASE's size is the capacity",
     true,
     true},
    {"TopWithAnArchive",
     yamlArchive,
     {"--top", "cfg", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--top goes with a directory SOURCE",
     true,
     true},
    {"CheckWithOutput",
     yamlArchive,
     {"--check", "-o", "OUT", "@/good.tar.gz"},
     2,
     "--check takes only --at, --flat and IMAGE",
     true,
     true},
    {"TwoSources",
     yamlArchive,
     {"-o", "OUT", "@/good.tar.gz", "@/good.tar.gz"},
     2,
     "one SOURCE or IMAGE only",
     true,
     true},
};

std::string substitute(const std::string& text, const std::string& dir, const std::string& out) {
  if (text == "OUT") return out;
  std::string s = text;
  for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + dir.size()))
    s.replace(at, 1, dir);
  return s;
}

// Every entry below `dir`: its path, its type, and a symlink's target or a file's bytes.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    const fs::file_status st = e.symlink_status();
    std::string line = e.path().string() + " " + std::to_string(static_cast<int>(st.type()));
    if (fs::is_symlink(st)) line += " -> " + fs::read_symlink(e.path()).string();
    if (fs::is_regular_file(st)) line += " " + readText(e.path().string());
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class PackBadInputTest : public ::testing::TestWithParam<BadRow> {};

TEST_P(PackBadInputTest, FailsClearlyAndLeavesEverythingAsItWas) {
  const BadRow& row = GetParam();
  ScratchDir scratch("ombrel-pack-test-");
  const std::string dir = scratch / "work";
  fs::create_directories(dir);
  row.prepare(dir);
  const std::string out = dir + "/prom.bin";
  std::vector<std::string> args;
  for (const std::string& a : row.args) args.push_back(substitute(a, dir, out));
  const std::vector<std::string> before = listing(dir);

  const ToolRun r = pack(scratch, args);

  EXPECT_EQ(r.status(), row.status) << describeStatus(r.result) << "\n" << r.err;
  EXPECT_EQ(r.err.rfind("ombrel-pack: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(substitute(row.message, dir, out)), std::string::npos) << r.err;
  if (row.status == 2) {
    // The usage after an error of the call's form only; the pointer to --help always.
    EXPECT_EQ(r.err.find("\nusage: ombrel-pack") != std::string::npos, row.usage) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
              "Try 'ombrel-pack --help' for more information.\n");
    if (!row.usage) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
  } else {
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  if (row.early) {
    EXPECT_EQ(r.out, "") << "built before refusing";
  }
  // Nothing new, nothing changed: no OUT, no temporary file beside it, links and nodes as they
  // were.
  EXPECT_EQ(listing(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, PackBadInputTest, ::testing::ValuesIn(badRows), RowName());

// ---- where OUT goes -----------------------------------------------------------------------------

// `-o -` writes to standard output, which is how a HEX image goes into a pipe; the lines that
// say what was done go to standard error then.
TEST(PackOutput, DashWritesTheImageToStandardOutput) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const ProcessResult r = runProcess({PACK, "--format", "hex", "-o", "-", config},
                                     scratch / "out.hex", scratch / "err");
  ASSERT_TRUE(succeeded(r)) << readText(scratch / "err");
  const std::string hex = readText(scratch / "out.hex");
  EXPECT_EQ(hex.rfind(":020000040000FA\n", 0), 0u) << hex.substr(0, 40);
  EXPECT_EQ(hex.substr(hex.size() - 12), ":00000001FF\n");
  const std::string err = readText(scratch / "err");
  EXPECT_NE(err.find("VELK_TARBALL_ADDR_C: 0x00000000\n"), std::string::npos) << err;
  EXPECT_NE(err.find("wrote standard output: Intel HEX of the span\n"), std::string::npos) << err;
  const ToolRun checked = pack(scratch, {"--check", scratch / "out.hex"});
  EXPECT_EQ(checked.status(), 0) << checked.out << checked.err;
}

// A full device behind standard output: every write is checked, and the failure says so.
TEST(PackOutput, AFullDeviceFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  ScratchDir scratch("ombrel-pack-test-");
  deviceNode(scratch / "full", 7);
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const ProcessResult r =
      runProcess({PACK, "--capacity", "1M", "-o", "-", config}, scratch / "full", scratch / "err");
  const std::string err = readText(scratch / "err");
  EXPECT_EQ(exitStatus(r), 1) << describeStatus(r) << err;
  EXPECT_NE(err.find("ombrel-pack: cannot write standard output: No space left on device"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("wrote "), std::string::npos) << err;
}

// A full disk (a file size limit, with SIGXFSZ ignored, so that writes fail with EFBIG): exit 1
// and no OUT, neither a new one nor a temporary file; an OUT that was there stays as it was.
TEST(PackOutput, AFullDiskLeavesNoOutAndKeepsAnOldOne) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const std::string dir = scratch / "out";
  fs::create_directories(dir);
  for (const bool old : {false, true}) {
    if (old) writeText(dir + "/prom.bin", "the old image\n");
    const std::string command = "trap '' XFSZ; ulimit -f 256; exec \"$0\" \"$@\"";
    const ToolRun r = runTool(
        scratch, {"sh", "-c", command, PACK, "--capacity", "1M", "-o", dir + "/prom.bin", config});
    EXPECT_EQ(r.status(), 1) << describeStatus(r.result) << r.err;
    EXPECT_NE(r.err.find("ombrel-pack: cannot write " + dir + "/prom.bin: File too large"),
              std::string::npos)
        << r.err;
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, old ? std::vector<std::string>{"prom.bin"} : std::vector<std::string>{});
    if (old) {
      EXPECT_EQ(readText(dir + "/prom.bin"), "the old image\n");
    }
  }
}

// An existing regular OUT is replaced whole, its permissions kept.
TEST(PackOutput, AnExistingRegularFileIsReplaced) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  writeText(scratch / "prom.bin", "old\n");
  ASSERT_EQ(::chmod((scratch / "prom.bin").c_str(), 0640), 0);
  const ToolRun r = pack(scratch, {"--capacity", "64K", "-o", scratch / "prom.bin", config});
  ASSERT_EQ(r.status(), 0) << r.err;
  EXPECT_EQ(fs::file_size(scratch / "prom.bin"), 65536u);
  struct stat st;
  ASSERT_EQ(::stat((scratch / "prom.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// ---- endless inputs
// ------------------------------------------------------------------------------

struct EndlessRow {
  const char* name;
  const char* program;            // "pack" or "emu"
  std::vector<std::string> args;  // "@" is the endless input, "CFG" a good archive
  const char* message;
  int status;  // 4 for an IMAGE that --check cannot read, 1 for the rest
};

const EndlessRow endlessRows[] = {
    {"CheckImage", "pack", {"--check", "@"}, "IMAGE @ is ", 4},
    {"PackSource", "pack", {"-o", "OUT", "@"}, "SOURCE @ is neither a directory", 1},
    {"PackBase", "pack", {"--image", "@", "-o", "OUT", "CFG"}, "BASE @ is ", 1},
    {"EmulatorImage", "emu", {"--image", "@", "--write-image", "OUT"}, "image @ is ", 1},
    {"EmulatorTarball", "emu", {"--tarball", "@", "--write-image", "OUT"}, "tarball @ is ", 1},
};

class EndlessInputTest : public ::testing::TestWithParam<EndlessRow> {};

// A FIFO whose writer never stops and a "zero" device: refused at once, never read.
TEST_P(EndlessInputTest, IsRefusedWithoutReading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  const EndlessRow& row = GetParam();
  ScratchDir scratch("ombrel-pack-test-");
  yamlArchive(scratch.path());
  ASSERT_EQ(::mkfifo((scratch / "endless.fifo").c_str(), 0600), 0);
  BackgroundProcess writer({"sh", "-c", "exec yes > \"$0\"", scratch / "endless.fifo"},
                           scratch / "writer.log");
  deviceNode(scratch / "zero", 5);
  for (const std::string& input : {scratch / "endless.fifo", scratch / "zero"}) {
    std::vector<std::string> argv = {std::string(row.program) == "pack" ? PACK : BOARD_EMU};
    for (const std::string& a : row.args)
      argv.push_back(a == "@"     ? input
                     : a == "OUT" ? scratch / "out.bin"
                     : a == "CFG" ? scratch / "good.tar.gz"
                                  : a);
    const ToolRun r = runTool(scratch, argv, std::chrono::seconds(20));
    ASSERT_TRUE(r.result.finished) << input << " was read without end";
    EXPECT_EQ(r.status(), row.status) << input << ": " << r.err;
    std::string message = row.message;
    message.replace(message.find('@'), 1, input);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(scratch / "out.bin"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EndlessInputTest, ::testing::ValuesIn(endlessRows), RowName());

// A regular file larger than the room from --at to the end is refused from its size alone.
TEST(PackSource, AnArchiveLargerThanTheRoomIsNotRead) {
  ScratchDir scratch("ombrel-pack-test-");
  yamlArchive(scratch.path());
  const uint64_t size = fs::file_size(scratch / "good.tar.gz");
  const ToolRun r = pack(scratch, {"--capacity", std::to_string(size + 3), "-o", scratch / "p.bin",
                                   scratch / "good.tar.gz"});
  EXPECT_EQ(r.status(), 1);
  EXPECT_NE(r.err.find("holds " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(size - 1) + " bytes from --at to the end of the PROM"),
            std::string::npos)
      << r.err;
}

TEST(PackSource, ADanglingSymlinkInADirectoryIsPackedWithAWarning) {
  ScratchDir scratch("ombrel-pack-test-");
  writeYamlTree(scratch / "cfg");
  fs::create_symlink("missing.yaml", scratch / "cfg/network/extra.yaml");
  const ToolRun r = pack(scratch, {"--capacity", "1M", "--layout", scratch / "p.layout", "-o",
                                   scratch / "p.bin", scratch / "cfg"});
  EXPECT_EQ(r.status(), 0) << r.err;
  EXPECT_EQ(r.err, "ombrel-pack: warning: the symbolic link " + scratch / "cfg/network/extra.yaml" +
                       " -> missing.yaml leads nowhere; it is stored as a link\n");
}

// ---- what the packer accepts, the fetch unpacks -----------------------------------------------

// An archive made with tar -C dir .: its top directory is ".", which the fetch strips.
TEST(PackFetchLayout, TarOfDotPacksAndTheDefaultFetchUnpacksTheTree) {
  ScratchDir scratch("ombrel-pack-test-");
  writeYamlTree(scratch / "cfg");
  tarGz(scratch.path(), "dot.tar.gz", {"-C", scratch / "cfg", "."});
  const ToolRun packed = pack(scratch, {"--capacity", "1M", "--layout", scratch / "p.layout", "-o",
                                        scratch / "p.bin", scratch / "dot.tar.gz"});
  ASSERT_EQ(packed.status(), 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  const ToolRun checked = pack(scratch, {"--check", scratch / "p.bin"});
  EXPECT_EQ(checked.status(), 0) << checked.out;

  const std::string ip = freshBoardIp();
  BackgroundProcess board = serveImage(scratch, scratch / "p.bin", 0, ip);
  ASSERT_TRUE(board.waitForLine("listening on ")) << board.log();
  const std::string out = scratch / "out";
  fs::create_directories(out);
  const ToolRun fetched = runTool(scratch, {FETCH, "--dir", out, ip});
  ASSERT_EQ(fetched.status(), 0) << fetched.out << fetched.err;
  EXPECT_EQ(treeOf(out, "yaml.tar.gz"), treeOf(scratch / "cfg"));
}

// Without a top directory: refused unless --flat, which warns; the default fetch then refuses
// it and leaves DIR as it was, and --keep-root unpacks it.
TEST(PackFetchLayout, AFlatArchivePacksOnlyWithFlatAndFetchesOnlyWithKeepRoot) {
  ScratchDir scratch("ombrel-pack-test-");
  writeYamlTree(scratch / "cfg");
  tarGz(scratch.path(), "flat.tar.gz", {"-C", scratch / "cfg", "board.yaml", "network", "adc"});
  const ToolRun refused = pack(scratch, {"-o", scratch / "p.bin", scratch / "flat.tar.gz"});
  EXPECT_EQ(refused.status(), 1);
  EXPECT_FALSE(fs::exists(scratch / "p.bin"));

  const ToolRun packed =
      pack(scratch, {"--flat", "-o", scratch / "p.bin", scratch / "flat.tar.gz"});
  ASSERT_EQ(packed.status(), 0) << packed.err;
  EXPECT_NE(packed.err.find("warning: SOURCE " + scratch / "flat.tar.gz" +
                            ": 'board.yaml' lies at "
                            "the top of the archive"),
            std::string::npos)
      << packed.err;
  EXPECT_NE(packed.err.find("the default fetch refuses this archive: fetch it with ombrel-fetch "
                            "--keep-root"),
            std::string::npos)
      << packed.err;
  const ToolRun checked = pack(scratch, {"--check", scratch / "p.bin"});
  EXPECT_EQ(checked.status(), 3);
  EXPECT_NE(checked.out.find(", but the default fetch refuses it: 'board.yaml' lies at the top"),
            std::string::npos)
      << checked.out;
  const ToolRun checkedFlat = pack(scratch, {"--check", "--flat", scratch / "p.bin"});
  EXPECT_EQ(checkedFlat.status(), 0) << checkedFlat.out;

  const std::string ip = freshBoardIp();
  BackgroundProcess board = serveImage(scratch, scratch / "p.bin", 0, ip);
  ASSERT_TRUE(board.waitForLine("listening on ")) << board.log();
  const std::string out = scratch / "out";
  fs::create_directories(out);
  writeText(out + "/before.yaml", "kept: true\n");
  const std::map<std::string, std::string> before = treeOf(out);
  // Which non-zero status is the fetch's own business; DIR must stay as it was.
  const ToolRun fetched = runTool(scratch, {FETCH, "--dir", out, ip});
  EXPECT_NE(fetched.status(), 0) << fetched.out;
  EXPECT_EQ(treeOf(out), before);

  const std::string kept = scratch / "kept";
  fs::create_directories(kept);
  const ToolRun keepRoot = runTool(scratch, {FETCH, "--keep-root", "--dir", kept, ip});
  ASSERT_EQ(keepRoot.status(), 0) << keepRoot.err;
  EXPECT_EQ(treeOf(kept, "yaml.tar.gz"), treeOf(scratch / "cfg"));
}

// ---- the command line
// ----------------------------------------------------------------------------

struct CommandRow {
  const char* name;
  std::vector<std::string> args;  // CFG is the configuration tree, OUT the output file
  int status;
  const char* out;         // the start of standard output ("" for none)
  uint64_t imageSize = 0;  // the size of OUT afterwards, when one is written
};

const CommandRow commandRows[] = {
    {"Version", {"--version"}, 0, "ombrel-pack (ombrel) "},
    {"Help", {"--help"}, 0, "usage: ombrel-pack [--at ADDR]"},
    {"ShortHelp", {"-h"}, 0, "usage: ombrel-pack [--at ADDR]"},
    {"CapacityDecimal", {"--capacity", "1048576", "-o", "OUT", "CFG"}, 0, "directory ", 1 << 20},
    {"CapacityHex", {"--capacity", "0x100000", "-o", "OUT", "CFG"}, 0, "directory ", 1 << 20},
    {"CapacityM", {"--capacity", "1M", "-o", "OUT", "CFG"}, 0, "directory ", 1 << 20},
    {"CapacityK", {"--capacity", "64K", "-o", "OUT", "CFG"}, 0, "directory ", 64 << 10},
    {"CapacityLowerCaseM", {"--capacity", "1m", "-o", "OUT", "CFG"}, 0, "directory ", 1 << 20},
    {"CapacityMiB", {"--capacity", "1MiB", "-o", "OUT", "CFG"}, 0, "directory ", 1 << 20},
    {"AtKiB", {"--at", "4KiB", "--capacity", "8k", "-o", "OUT", "CFG"}, 0, "directory ", 8 << 10},
    {"AtWithSuffix",
     {"--at", "4K", "--capacity", "8K", "--output", "OUT", "CFG"},
     0,
     "directory ",
     8 << 10},
    {"AtHexWithSuffix",
     {"--at", "0x1K", "--capacity", "8K", "-o", "OUT", "CFG"},
     0,
     "directory ",
     8 << 10},
};

class PackCommandLineTest : public ::testing::TestWithParam<CommandRow> {};

TEST_P(PackCommandLineTest, Answers) {
  const CommandRow& row = GetParam();
  ScratchDir scratch("ombrel-pack-test-");
  std::vector<std::string> args;
  for (const std::string& a : row.args)
    args.push_back(a == "OUT"   ? scratch / "out.bin"
                   : a == "CFG" ? std::string(SOURCE_ROOT) + "/config/velk-board"
                                : a);
  const ToolRun r = pack(scratch, args);
  EXPECT_EQ(r.status(), row.status) << r.err;
  // No error: what standard error holds is the warning about the erase fill of a whole image.
  EXPECT_TRUE(r.err.empty() || (r.err.rfind("ombrel-pack: warning: ", 0) == 0 &&
                                std::count(r.err.begin(), r.err.end(), '\n') == 1))
      << r.err;
  EXPECT_EQ(r.out.rfind(row.out, 0), 0u) << r.out;
  if (row.imageSize) {
    EXPECT_EQ(fs::file_size(scratch / "out.bin"), row.imageSize);
  }
  if (std::string(row.name) == "Version") {
    EXPECT_NE(r.out.find("\nCopyright "), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PackCommandLineTest, ::testing::ValuesIn(commandRows), RowName());

// The manual page has an entry for every option of the help, and names no other.
TEST(PackCommandLine, ManualPageDescribesEveryOption) {
  ScratchDir scratch("ombrel-pack-test-");
  const ToolRun help = pack(scratch, {"--help"});
  const std::string page = readText(std::string(SOURCE_ROOT) + "/tools/ombrel-pack/ombrel-pack.1");
  std::string man;
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') continue;
    man += page[i];
  }
  const std::regex option("--[a-z][a-z-]*");
  std::set<std::string> inHelp, inMan;
  for (std::sregex_iterator i(help.out.begin(), help.out.end(), option), end; i != end; ++i)
    inHelp.insert(i->str());
  for (std::sregex_iterator i(man.begin(), man.end(), option), end; i != end; ++i)
    inMan.insert(i->str());
  EXPECT_EQ(inHelp, inMan);
}

// As an unprivileged user an OUT in a directory of root's cannot be written; as root it can.
TEST(PackUnprivileged, OutInADirectoryItCannotWriteLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ScratchDir scratch("ombrel-pack-test-");
  prepareForNobody(scratch);
  const std::vector<std::string> command = {scratch / "ombrel-pack", "-o", scratch / "prom.bin",
                                            scratch / "good.tar.gz"};

  const ToolRun refused = runTool(scratch, asNobody(command));
  EXPECT_EQ(refused.status(), 1) << refused.err;
  EXPECT_NE(refused.err.find("cannot write " + scratch / "prom.bin" + ": Permission denied"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(scratch / "prom.bin"));

  const ToolRun asRoot = runTool(scratch, command);
  EXPECT_EQ(asRoot.status(), 0) << asRoot.err;
  EXPECT_TRUE(fs::exists(scratch / "prom.bin"));
}

// An existing OUT the unprivileged user may write is still refused, before anything is built,
// when its directory is root's: the temporary file and the rename that replace OUT need it.
TEST(PackUnprivileged, ExistingWritableOutInADirectoryItCannotWriteIsRefusedUpFront) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ScratchDir scratch("ombrel-pack-test-");
  prepareForNobody(scratch);
  writeText(scratch / "prom.bin", "old");
  ::chmod((scratch / "prom.bin").c_str(), 0666);

  const ToolRun refused = runTool(
      scratch,
      asNobody({scratch / "ombrel-pack", "-o", scratch / "prom.bin", scratch / "good.tar.gz"}));
  EXPECT_EQ(refused.status(), 1) << refused.err;
  EXPECT_NE(refused.err.find("cannot write " + scratch / "prom.bin" +
                             ": Permission denied: replacing OUT needs a writable directory, "
                             "and " +
                             scratch.path() + " is not"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("archive:"), std::string::npos) << refused.err;
  EXPECT_EQ(readText(scratch / "prom.bin"), "old");
}

}  // namespace
}  // namespace ombrel_test
