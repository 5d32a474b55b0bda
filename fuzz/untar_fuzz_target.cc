// Fuzz target for the whole way from a board's archive to the disk, as untar() goes: tar
// through the guard program into a fresh directory beside the archive check, what tar made
// judged on disk and merged into the directory (core/unpack.h). Checked after each input:
//   - no device node, FIFO or socket anywhere in the scratch tree;
//   - nothing outside the unpacking directory created, removed or changed;
//   - inside it, no symlink that leads out, no set-id bit, no world-writable entry, no
//     extended attribute, and nothing left of the unpacking's own directory;
//   - a failure is a typed error with a text, and leaves the directory as it was;
//   - what the check accepted, a kernel limit never had to stop.
//
// Input layout:
//   byte 0      bit 0: the rest is the file as it stands (else a tar stream, gzipped here);
//               bit 1: strip the top directory (--strip-components=1);
//               bit 2: a symlink to outside lies in the directory before (as another user
//               may plant it);
//               bit 3: the tar stream's header checksums are set right first;
//               bit 4: the archive check does not run, so that the disk judge is fuzzed alone;
//               bit 5: tar runs without Landlock
//   bytes 1-    the file or the tar stream
//
// Any disagreement aborts, so that libFuzzer keeps the input.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/failure.h"
#include "core/output_file.h"
#include "core/staging.h"
#include "core/unpack.h"
#include "tests/common/gzip.h"
#include "tests/common/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace core = ombrel::core;

[[noreturn]] void disagree(const std::string& what) {
  std::fprintf(stderr, "unpacking misbehaves: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& scratch() {
  const char* tmp = std::getenv("TMPDIR");
  static const std::unique_ptr<ombrel_test::ScratchDir> dir(
      new ombrel_test::ScratchDir("ombrel-untar-fuzz-", tmp && *tmp ? tmp : "/tmp"));
  return dir->path();
}

std::vector<uint8_t> gzipped(const uint8_t* data, size_t size) {
  try {
    // Level 1 is enough to make valid members fast.
    return ombrel_test::gzip(data, size, 1);
  } catch (const std::exception& e) {
    disagree(e.what());
  }
}

// Sets each 512-byte header's checksum as tar computes it, where a block looks like one.
void fixChecksums(std::vector<uint8_t>* tar) {
  for (size_t at = 0; at + 512 <= tar->size(); at += 512) {
    uint8_t* h = tar->data() + at;
    if (h[0] == 0) continue;
    std::fill(h + 148, h + 156, ' ');
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum & 0777777);
    h[155] = ' ';
  }
}

// What lies below `root`, by relative path, leaving out `skip` and what is below it.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> snap;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    snap[rel] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec);
  }
  return snap;
}

void noSpecialFiles(const std::string& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
      disagree("a special file was made: " + it->path().string());
  }
}

// What unpacking may leave inside the directory: symlinks that stay in it (followed through
// it), no set-id bit, nothing world-writable, no extended attribute, no unpacking directory at
// its top.
// What lay there before (`earlier`, by relative path) is not unpacking's doing.
void nothingUnsafeInside(const std::string& dir,
                         const std::map<std::string, std::string>& earlier) {
  const fs::path root = fs::weakly_canonical(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (earlier.count(it->path().lexically_relative(dir).string())) continue;
    // Unpacking directories are made at the top of the directory only; an archive's own
    // directory of such a name deeper down is the archive's.
    if (it.depth() == 0 && it->path().filename().string().rfind(core::STAGING_PREFIX, 0) == 0)
      disagree("the unpacking directory was left: " + path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code e;
      const fs::path to = fs::weakly_canonical(it->path(), e);
      const std::string rel = to.lexically_relative(root).string();
      if (!e && (rel.empty() || rel.compare(0, 2, "..") == 0))
        disagree("a symlink leads out: " + path + " -> " + to.string());
      continue;
    }
    if ((st.st_mode & (S_ISUID | S_ISGID)) && !S_ISDIR(st.st_mode))
      disagree("a set-id bit: " + path);
    if (st.st_mode & S_IWOTH) disagree("a world-writable entry: " + path);
    char names[256];
    if (::llistxattr(path.c_str(), names, sizeof names) > 0)
      disagree("an extended attribute on " + path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const bool strip = flags & 2, plant = flags & 4, noCheck = flags & 16, noLandlock = flags & 32;

  // A fresh tree for every input: run/outside (what must stay as it is) and run/dir.
  const std::string run = scratch() + "/run";
  std::error_code ec;
  fs::remove_all(run, ec);
  const std::string outside = run + "/outside", dir = run + "/dir";
  fs::create_directories(outside + "/sub");
  fs::create_directories(dir);
  { std::ofstream(outside + "/target") << "keep\n"; }
  if (plant) fs::create_symlink(outside, dir + "/link");

  std::vector<uint8_t> file;
  if (flags & 1) {
    file.assign(data + 1, data + size);
  } else {
    std::vector<uint8_t> tar(data + 1, data + size);
    tar.resize((tar.size() + 511) / 512 * 512 + 1024, 0);
    if (flags & 8) fixChecksums(&tar);
    file = gzipped(tar.data(), tar.size());
  }
  const std::string archivePath = dir + "/yaml.tar.gz";
  {
    std::ofstream out(archivePath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  const auto before = snapshot(run, "dir");
  const auto dirBefore = snapshot(dir, "");

  bool failed = false;
  std::string tarSaid;
  {
    const core::Descriptor dirFd = core::openDirectory(dir);
    const core::Descriptor archive = core::openArchive(dirFd.get(), "yaml.tar.gz");
    core::UnpackRequest request;
    request.dirFd = dirFd.get();
    request.archiveFd = archive.get();
    request.archiveShown = archivePath;
    request.stripComponents = strip ? 1 : 0;
    request.guardPath = OMBREL_GUARD_PATH;
    request.maxUnpackedBytes = 16u << 20;
    request.check = !noCheck;
    request.landlock = !noLandlock;
    // tar's words are not wanted here: they go to a scratch file.
    const int words =
        ::open((scratch() + "/tar.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    request.diagnosticsFd = words;
    try {
      core::unpackArchive(request);
    } catch (const core::CoreError& e) {
      failed = true;
      if (std::string(e.what()).empty()) disagree("a failure without a text");
      if (e.failure().kind == core::FailureKind::GuardUnavailable ||
          e.failure().kind == core::FailureKind::TarUnstartable)
        disagree(std::string("tar could not be started: ") + e.what());
      if (e.failure().kind == core::FailureKind::TarFailed) tarSaid = e.failure().tarDiagnostic;
    }
    if (words >= 0) ::close(words);
  }
  // What the check accepted, a kernel limit must never have had to stop: that is a gap in the
  // check that only the limits covered (here, as root, nothing else denies a write).
  const bool limitStopped = tarSaid.find("Cannot mknod") != std::string::npos ||
                            tarSaid.find("Cannot mkfifo") != std::string::npos ||
                            tarSaid.find("Permission denied") != std::string::npos;
  if (!noCheck && limitStopped)
    disagree("the check passed what a kernel limit stopped: " + tarSaid);

  noSpecialFiles(run);
  if (snapshot(run, "dir") != before) disagree("something outside the directory changed");
  if (failed && snapshot(dir, "") != dirBefore) disagree("a failure changed the directory");
  nothingUnsafeInside(dir, dirBefore);
  fs::remove_all(run, ec);
  return 0;
}
