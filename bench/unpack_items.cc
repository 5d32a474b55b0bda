// The items of the unpacking core:
//   5. untar() against the same tar command run alone into a fresh directory, and where
//      untar()'s time goes (the core's stages, and the archive check alone);
//   9. the disk judge and the merge (planMerge + applyMerge) of a tree of many files, per file,
//      into an empty directory and into one holding the same names, beside renaming and
//      examining as many files;
//  10. the guard's start, from the GuardProcess call to the exec of a program in tar's place,
//      beside a plain posix_spawn of the same program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_judge.h"
#include "archive/archive_reader.h"
#include "bench/items.h"
#include "core/guard_process.h"
#include "core/journal.h"
#include "core/output_file.h"
#include "core/staging.h"
#include "core/tree_merge.h"
#include "core/unpack.h"
#include "ombrel_api.h"
#include "tests/common/board_ip.h"
#include "velk/velk_api.h"

extern char** environ;

namespace ombrel_bench {
namespace {

namespace core = ombrel::core;

std::string errnoText() { return std::strerror(errno); }

void clearExcept(const std::string& dir, const std::string& keep) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename() != keep) removeTree(entry.path().string());
}

void clearAll(const std::string& dir) { clearExcept(dir, ""); }

core::Descriptor openDirectoryAt(const std::string& path) {
  core::Descriptor dir = core::openDirectory(path);
  if (!dir.valid()) throw Failure("cannot open the directory " + path + ": " + errnoText());
  return dir;
}

// What the unprivileged may still write on the file system of the directory: untar() bounds
// the unpacked size of the archive by it.
uint64_t freeSpace(int dirFd) {
  struct statvfs fs;
  if (::fstatvfs(dirFd, &fs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Samples of a figure that a case records beside the one it returns: the interleaved rounds
// run every case `warmup` times first, whose records are dropped.
std::vector<double> afterWarmup(const std::vector<double>& recorded, unsigned warmup) {
  return std::vector<double>(recorded.begin() + std::min<size_t>(warmup, recorded.size()),
                             recorded.end());
}

// ---------------------------------------------------------------------------------------------
// 5. Unpacking.

// The command untar() has tar run, reading `archive` and unpacking it into `dir` with the top
// directory stripped: the library's own argument list (core::tarArguments), with the file and
// the directory named where the guard gives tar the archive as its standard input (named
// /proc/self/fd/0) and the staging directory as its working directory.
std::vector<std::string> tarAloneCommand(const std::string& archive, const std::string& dir) {
  std::vector<std::string> args = core::tarArguments(1);
  bool named = false, placed = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "-zxf" && (args[i] == core::TAR_ARCHIVE || args[i] == "-")) {
      args[i] = archive;
      named = true;
    } else if (args[i - 1] == "-C" && args[i] == ".") {
      args[i] = dir;
      placed = true;
    }
  }
  if (!named || !placed) {
    std::string text;
    for (const std::string& a : core::tarArguments(1)) text += " " + a;
    throw Failure("the library's tar arguments hold no \"-zxf " + std::string(core::TAR_ARCHIVE) +
                  "\" and \"-C .\" to name the file "
                  "and directory in:" +
                  text);
  }
  return args;
}

// What untar() runs beside tar: the archive check of the open file, bounded by the free space
// of the directory, and the judgement of its members with the top directory stripped.
void checkArchive(int dirFd, const std::string& name, const std::string& shown) {
  const core::Descriptor archive = core::openArchive(dirFd, name);
  ombrel::archive::Limits limits;
  limits.maxUnpackedBytes = freeSpace(dirFd);
  uint64_t members = 0;
  const ombrel::archive::Inspection inspection = ombrel::archive::inspect(
      archive.get(), shown, limits,
      [&](const ombrel::archive::ReadProgress& read) { members = read.members; });
  ombrel::archive::judgeForUnpacking(inspection, 1);
  if (members == 0 || inspection.entries.empty())
    throw Failure("the check of " + shown + " read no member");
}

}  // namespace

void unpacking(const Options& opt, const ScratchDir& scratch, Table& table) {
  const size_t raw = opt.quick ? 512 * KiB : 8 * MiB;
  progress("5. untar() against the same tar command alone, " + bytesText(raw) + " of YAML");
  const std::vector<uint8_t> archive = yamlArchive(scratch, raw);
  const std::string ip = ombrel_test::freshBoardIp();
  velk::bindDirectBoard(ip, boardWith(archive, "direct board " + ip));
  Ombrel reader = IOmbrel::create(ip);
  velk::unbindDirectBoard(ip);
  const std::string libDir = scratch / "unpack-library";
  makeDir(libDir);
  reader->setOutputDir(libDir);
  reader->readTarball();
  const std::string name = "yaml.tar.gz";
  const std::string file = libDir + "/" + name;
  // tar alone unpacks its own copy of the fetched file on the same file system into a fresh
  // directory, started as a plain program starts it.
  const std::string copy = scratch / "unpack-alone.tar.gz";
  writeFile(copy, readFile(file));
  const std::string tarDir = scratch / "unpack-alone";
  const std::vector<std::string> command = tarAloneCommand(copy, tarDir);
  const core::Descriptor dir = openDirectoryAt(libDir);

  auto viaLibrary = [&] {
    clearExcept(libDir, name);
    const double t0 = nowNs();
    reader->untar(true);
    return nowNs() - t0;
  };
  auto tarAlone = [&] {
    removeTree(tarDir);
    makeDir(tarDir);
    double t = 0;
    const int status = runProgram(command, 120000, &t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("tar failed on " + copy);
    return t;
  };
  // The call untar() makes, its stages timed from the start: the guard started beside the
  // check, tar's report taken, what tar made merged into the directory. Without the check, tar
  // runs through the guard alone (the disk judge and the merge still run).
  struct Stages {
    std::vector<double> started, tarEnded, merged;
  } checked, unchecked;
  auto throughCore = [&](bool check, Stages* stages) {
    clearExcept(libDir, name);
    double at[4] = {0, 0, 0, 0};
    const double t0 = nowNs();
    const core::Descriptor archiveFd = core::openArchive(dir.get(), name);
    core::UnpackRequest request;
    request.dirFd = dir.get();
    request.archiveFd = archiveFd.get();
    request.archiveShown = file;
    request.stripComponents = 1;
    request.guardPath = OMBREL_TAR_GUARD_PATH;
    request.check = check;
    request.progress = [&](const core::UnpackProgress& p) {
      at[static_cast<int>(p.stage)] = nowNs();
    };
    core::unpackArchive(request);
    const double t = nowNs() - t0;
    stages->started.push_back(at[static_cast<int>(core::UnpackStage::Started)] - t0);
    stages->tarEnded.push_back(at[static_cast<int>(core::UnpackStage::Unpacked)] - t0);
    stages->merged.push_back(at[static_cast<int>(core::UnpackStage::Merged)] -
                             at[static_cast<int>(core::UnpackStage::Unpacked)]);
    return t;
  };
  // The archive check alone, as it reads beside tar.
  auto checkAlone = [&] {
    const double t0 = nowNs();
    checkArchive(dir.get(), name, file);
    return nowNs() - t0;
  };
  // A sample takes tens of milliseconds and process start-up is noisy: three times the rounds.
  const unsigned rounds = 3 * opt.reps;
  const auto samples =
      interleave({viaLibrary, tarAlone, [&] { return throughCore(true, &checked); }, checkAlone,
                  [&] { return throughCore(false, &unchecked); }},
                 opt.warmup, rounds);
  if (!std::filesystem::exists(libDir + "/board.yaml") ||
      !std::filesystem::exists(tarDir + "/board.yaml"))
    throw Failure("unpacking did not produce board.yaml");

  const std::vector<double> libMs = scaled(samples[0], 1e-6), tarMs = scaled(samples[1], 1e-6);
  const std::vector<double> diffs = combine(libMs, tarMs, std::minus<double>());
  const Interval ci = medianInterval(diffs, 0.95);
  const Summary ratio = summarize(combine(samples[0], samples[1], std::divides<double>()));
  table.add(
      {"5",
       "untar() of the fetched " + bytesText(archive.size() / KiB * KiB) + " archive (" +
           bytesText(raw) + " of YAML), " + std::to_string(rounds) + " rounds",
       withSpread(summarize(libMs), "ms") + " (untar() − tar: " +
           withSpread(summarize(diffs), "ms") + ", " + fixed(100 * ci.confidence, 0) +
           "% interval " + fixed(ci.lo, 2) + " to " + fixed(ci.hi, 2) + " ms)",
       "the same tar command alone into a fresh directory " + withSpread(summarize(tarMs), "ms"),
       ratioText(ratio), "≤ 1.2 × tar alone", verdict(ratio.median <= 1.2)});

  const Summary staged = summarize(scaled(samples[2], 1e-6));
  const Summary check = summarize(scaled(samples[3], 1e-6));
  const auto ms = [&](const std::vector<double>& ns) {
    return withSpread(summarize(scaled(afterWarmup(ns, opt.warmup), 1e-6)), "ms");
  };
  table.add({"5", "where untar()'s time goes: unpackArchive, the call untar() makes, by its stages",
             withSpread(staged, "ms") + " (staging made and the guard started " +
                 ms(checked.started) + "; tar's report " + ms(checked.tarEnded) +
                 "; the merge after it " + ms(checked.merged) + ")",
             "the archive check alone (it reads beside tar) " + withSpread(check, "ms") +
                 "; unpackArchive without the check " +
                 withSpread(summarize(scaled(samples[4], 1e-6)), "ms") + " (tar's report " +
                 ms(unchecked.tarEnded) + ")",
             "-", "-", "-"});
}

// ---------------------------------------------------------------------------------------------
// 9. The disk judge and the merge.

namespace {

// A tree of `directories` directories holding `filesPerDirectory` short YAML files each, as
// tar makes it in the staging directory.
struct TreeShape {
  unsigned directories = 0;
  unsigned filesPerDirectory = 0;
  uint64_t files() const { return static_cast<uint64_t>(directories) * filesPerDirectory; }
};

std::string directoryName(unsigned d) {
  char name[32];
  std::snprintf(name, sizeof name, "bank%03u", d);
  return name;
}

std::string fileName(unsigned f) {
  char name[32];
  std::snprintf(name, sizeof name, "channel%03u.yaml", f);
  return name;
}

// The directory `name` below `at`, opened without following a symlink.
core::Descriptor openBelow(int at, const std::string& name) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Failure("cannot open the directory " + name + ": " + errnoText());
  return core::Descriptor(fd);
}

// Makes the directories of `shape` below `at` (mode 0755) and, with `files`, the files in them
// (mode 0644, a few lines of YAML each). Directories already there are kept.
void makeTree(int at, const TreeShape& shape, bool files) {
  for (unsigned d = 0; d < shape.directories; ++d) {
    const std::string dirName = directoryName(d);
    if (::mkdirat(at, dirName.c_str(), 0755) != 0 && errno != EEXIST)
      throw Failure("cannot make the directory " + dirName + ": " + errnoText());
    if (!files) continue;
    const core::Descriptor dir = openBelow(at, dirName);
    for (unsigned f = 0; f < shape.filesPerDirectory; ++f) {
      const std::string name = fileName(f);
      char text[160];
      const int length = std::snprintf(
          text, sizeof text, "channel_%03u_%03u:\n  gain: 1.25\n  offset: %d\n  enabled: true\n", d,
          f, static_cast<int>(f) - 50);
      const int fd = ::openat(dir.get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      const bool written = fd >= 0 && ::write(fd, text, static_cast<size_t>(length)) == length;
      if (fd >= 0) ::close(fd);
      if (!written) throw Failure("cannot write " + dirName + "/" + name + ": " + errnoText());
    }
  }
}

std::set<std::string> directoryPaths(const TreeShape& shape) {
  std::set<std::string> paths;
  for (unsigned d = 0; d < shape.directories; ++d) paths.insert(directoryName(d));
  return paths;
}

// Renames every file of the tree from below `from` to the same place below `to`, with
// renameat2's `flags` (RENAME_NOREPLACE or RENAME_EXCHANGE, as the merge renames).
void renameEach(int from, int to, const TreeShape& shape, unsigned flags) {
  for (unsigned d = 0; d < shape.directories; ++d) {
    const core::Descriptor a = openBelow(from, directoryName(d));
    const core::Descriptor b = openBelow(to, directoryName(d));
    for (unsigned f = 0; f < shape.filesPerDirectory; ++f) {
      const std::string name = fileName(f);
      if (::renameat2(a.get(), name.c_str(), b.get(), name.c_str(), flags) != 0)
        throw Failure("cannot rename " + directoryName(d) + "/" + name + ": " + errnoText());
    }
  }
}

// lstat of every directory and file of the tree below `at`; with `xattrs`, each also asked for
// its extended attributes as the judge asks, by llistxattr of /proc/self/fd/N/NAME.
void examineEach(int at, const TreeShape& shape, bool xattrs) {
  struct stat st;
  const auto examine = [&](int dirFd, const std::string& name, const std::string& shown) {
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw Failure("cannot examine " + shown + ": " + errnoText());
    if (xattrs) {
      const std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
      if (::llistxattr(path.c_str(), nullptr, 0) < 0)
        throw Failure("cannot list the extended attributes of " + shown + ": " + errnoText());
    }
  };
  for (unsigned d = 0; d < shape.directories; ++d) {
    const std::string dirName = directoryName(d);
    examine(at, dirName, dirName);
    const core::Descriptor dir = openBelow(at, dirName);
    for (unsigned f = 0; f < shape.filesPerDirectory; ++f)
      examine(dir.get(), fileName(f), dirName + "/" + fileName(f));
  }
}

// The times of one merge of a fresh staged tree into the directory.
struct MergeTimes {
  std::vector<double> plan, apply, removal;
};

// Stages the tree in a fresh staging directory inside `dir`, as tar would have made it there,
// then times planMerge and applyMerge and the staging directory's removal after them. Returns
// the time of planMerge and applyMerge together. With `replacing`, every file must replace one
// of the same name in `dir`. With `journalled`, the staging directory lies in a journal in
// `dir`, as untar() makes it: the merge is recorded and synced before its first step, synced
// after its last and committed (all timed with it), and the journal goes after it.
double mergeOnce(const std::string& dir, const TreeShape& shape, bool replacing, MergeTimes* times,
                 bool journalled = false) {
  const core::Descriptor dirFd = openDirectoryAt(dir);
  std::unique_ptr<core::Journal> journal;
  if (journalled) journal.reset(new core::Journal(dirFd.get(), core::JournalOptions()));
  std::unique_ptr<core::StagingDirectory> staging(
      new core::StagingDirectory(journal ? journal->fd() : dirFd.get()));
  if (journal) journal->staging(staging->name(), staging->treeFd(), staging->displacedFd());
  makeTree(staging->treeFd(), shape, true);
  core::MergeRequest request;
  request.treeFd = staging->treeFd();
  request.displacedFd = staging->displacedFd();
  request.dirFd = dirFd.get();
  request.explicitDirectories = directoryPaths(shape);
  request.reservedPrefix = core::STAGING_PREFIX;
  const double t0 = nowNs();
  core::MergePlan plan = core::planMerge(request);
  const double t1 = nowNs();
  const core::MergeCounts counts = core::applyMerge(plan, journal.get());
  if (journal) journal->commit();
  const double t2 = nowNs();
  staging->merged();
  staging.reset();
  journal.reset();
  const double t3 = nowNs();
  if (counts.files != shape.files() || counts.replaced != (replacing ? shape.files() : 0))
    throw Failure("the merge into " + dir + " placed " + std::to_string(counts.files) +
                  " files and replaced " + std::to_string(counts.replaced) + ", not " +
                  std::to_string(shape.files()) + (replacing ? " and as many" : " and none"));
  times->plan.push_back(t1 - t0);
  times->apply.push_back(t2 - t1);
  times->removal.push_back(t3 - t2);
  return t2 - t0;
}

}  // namespace

void treeMerge(const Options& opt, const ScratchDir& scratch, Table& table) {
  const TreeShape shape = opt.quick ? TreeShape{10, 100} : TreeShape{100, 100};
  const double files = static_cast<double>(shape.files());
  const std::string treeText = std::to_string(shape.files()) + " files in " +
                               std::to_string(shape.directories) + " directories";
  progress("9. judging and merging " + treeText);

  const std::string emptyDir = scratch / "merge-into-empty";
  const std::string fullDir = scratch / "merge-over-same-names";
  makeDir(emptyDir);
  makeDir(fullDir);
  makeTree(openDirectoryAt(fullDir).get(), shape, true);
  // The file system's own cost: the same number of files renamed as the merge renames them, and
  // examined with lstat, as the judge examines them.
  const std::string renameFrom = scratch / "rename-from", renameTo = scratch / "rename-to";
  const std::string exchangeA = scratch / "exchange-a", exchangeB = scratch / "exchange-b";
  for (const std::string& d : {renameFrom, renameTo, exchangeA, exchangeB}) makeDir(d);
  const core::Descriptor from = openDirectoryAt(renameFrom), to = openDirectoryAt(renameTo);
  const core::Descriptor a = openDirectoryAt(exchangeA), b = openDirectoryAt(exchangeB);
  makeTree(from.get(), shape, true);
  makeTree(to.get(), shape, false);
  makeTree(a.get(), shape, true);
  makeTree(b.get(), shape, true);

  MergeTimes intoEmpty, overSame, overSameJournalled;
  auto mergeIntoEmpty = [&] {
    clearAll(emptyDir);
    return mergeOnce(emptyDir, shape, false, &intoEmpty);
  };
  auto mergeOverSame = [&] { return mergeOnce(fullDir, shape, true, &overSame); };
  auto mergeOverSameJournalled = [&] {
    return mergeOnce(fullDir, shape, true, &overSameJournalled, true);
  };
  // There and back, so that every sample starts from the same state: 2 renames per file.
  auto renameThereAndBack = [&] {
    renameEach(from.get(), to.get(), shape, RENAME_NOREPLACE);
    renameEach(to.get(), from.get(), shape, RENAME_NOREPLACE);
  };
  auto exchange = [&] { renameEach(a.get(), b.get(), shape, RENAME_EXCHANGE); };
  auto examine = [&] { examineEach(a.get(), shape, false); };
  auto examineAsJudge = [&] { examineEach(a.get(), shape, true); };
  // The references are cheap: each sample repeats them to last --sample-ms.
  const unsigned kRename = repeatsFor(timeOf(1, renameThereAndBack), opt.sampleNs);
  const unsigned kExchange = repeatsFor(timeOf(1, exchange), opt.sampleNs);
  const unsigned kExamine = repeatsFor(timeOf(1, examine), opt.sampleNs);
  const unsigned kJudge = repeatsFor(timeOf(1, examineAsJudge), opt.sampleNs);
  const auto samples = interleave(
      {mergeIntoEmpty, mergeOverSame, [&] { return timeOf(kRename, renameThereAndBack); },
       [&] { return timeOf(kExchange, exchange); }, [&] { return timeOf(kExamine, examine); },
       [&] { return timeOf(kJudge, examineAsJudge); }, mergeOverSameJournalled},
      opt.warmup, opt.reps);

  const double perFileUs = 1e-3 / files;
  const std::vector<double> renamed = scaled(samples[2], perFileUs / (2.0 * kRename));
  const std::vector<double> exchanged = scaled(samples[3], perFileUs / kExchange);
  const std::vector<double> examined = scaled(samples[4], perFileUs / kExamine);
  const std::vector<double> judged = scaled(samples[5], perFileUs / kJudge);
  const std::string lstatText = "; lstat of each " + withSpread(summarize(examined), "µs/file") +
                                ", with llistxattr by /proc/self/fd as the judge asks " +
                                withSpread(summarize(judged), "µs/file");
  const auto row = [&](const std::string& into, const std::vector<double>& mergeNs,
                       const MergeTimes& times, const std::string& referenceText,
                       const std::vector<double>& reference) {
    const std::vector<double> merge = scaled(mergeNs, perFileUs);
    const auto perFile = [&](const std::vector<double>& ns) {
      return withSpread(summarize(scaled(afterWarmup(ns, opt.warmup), perFileUs)), "µs/file");
    };
    const Summary toRename = summarize(combine(merge, reference, std::divides<double>()));
    const Summary toLstat = summarize(combine(merge, examined, std::divides<double>()));
    table.add({"9", "judging and merging " + treeText + " (planMerge + applyMerge) " + into,
               withSpread(summarize(merge), "µs/file") + " (plan " + perFile(times.plan) +
                   ", apply " + perFile(times.apply) + "; then removing the staging directory " +
                   perFile(times.removal) + ")",
               referenceText + withSpread(summarize(reference), "µs/file") + lstatText,
               ratioText(toRename) + " of renaming, " + ratioText(toLstat) + " of lstat", "-",
               "-"});
  };
  row("into an empty DIR", samples[0], intoEmpty,
      "renameat2 (RENAME_NOREPLACE) of each file into DIR's directories ", renamed);
  row("into a DIR holding the same names", samples[1], overSame,
      "renameat2 (RENAME_EXCHANGE) of each file with DIR's ", exchanged);
  row("into a DIR holding the same names, in a journal (recorded, synced, committed)", samples[6],
      overSameJournalled, "renameat2 (RENAME_EXCHANGE) of each file with DIR's ", exchanged);
}

// ---------------------------------------------------------------------------------------------
// 5 (continued). untar() of many small files, into an empty directory and over the same tree.

namespace {

// When the journal's steps were reached in the last call (the core's step hook).
double recordingAt = 0, recordedAt = 0, finishedAt = 0, syncedAt = 0, committedAt = 0;
void timeSteps(const char* step, size_t) {
  const std::string s = step;
  if (s == "recording") recordingAt = nowNs();
  if (s == "recorded") recordedAt = nowNs();
  if (s == "finished") finishedAt = nowNs();
  if (s == "synced") syncedAt = nowNs();
  if (s == "committed") committedAt = nowNs();
}

}  // namespace

void unpackingSmallFiles(const Options& opt, const ScratchDir& scratch, Table& table) {
  const std::vector<TreeShape> shapes =
      opt.quick ? std::vector<TreeShape>{{10, 100}} : std::vector<TreeShape>{{10, 100}, {100, 100}};
  for (const TreeShape& shape : shapes) {
    const std::string treeText = std::to_string(shape.files()) + " small files in " +
                                 std::to_string(shape.directories) + " directories";
    progress("5. untar() of " + treeText + " against tar alone");
    const std::string tag = std::to_string(shape.files());
    // The archive: the tree below a top directory, packed by the system's tar.
    const std::string work = scratch / ("small-" + tag);
    makeDir(work);
    makeDir(work + "/top");
    makeTree(openDirectoryAt(work + "/top").get(), shape, true);
    const std::string archive = scratch / ("small-" + tag + ".tar.gz");
    double packed = 0;
    const int status = runProgram({"tar", "-czf", archive, "-C", work, "top"}, 120000, &packed);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("tar cannot pack " + work);
    removeTree(work);

    const std::string emptyDir = scratch / ("small-empty-" + tag);
    const std::string fullDir = scratch / ("small-full-" + tag);
    const std::string tarEmpty = scratch / ("small-tar-empty-" + tag);
    const std::string tarFull = scratch / ("small-tar-full-" + tag);
    for (const std::string& d : {emptyDir, fullDir, tarEmpty, tarFull}) makeDir(d);
    std::vector<double> syncs, merges;
    const auto throughCore = [&](const std::string& dir, bool empty) {
      if (empty) clearAll(dir);
      const core::Descriptor dirFd = openDirectoryAt(dir);
      const core::Descriptor archiveFd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      core::UnpackRequest request;
      request.dirFd = dirFd.get();
      request.archiveFd = archiveFd.get();
      request.archiveShown = archive;
      request.stripComponents = 1;
      request.guardPath = OMBREL_TAR_GUARD_PATH;
      core::stepHook = timeSteps;
      const double t0 = nowNs();
      core::unpackArchive(request);
      const double t = nowNs() - t0;
      core::stepHook = nullptr;
      syncs.push_back((recordedAt - recordingAt) + (syncedAt - finishedAt) +
                      (committedAt - syncedAt));
      merges.push_back(committedAt - recordingAt);
      return t;
    };
    const std::vector<std::string> aloneEmpty = tarAloneCommand(archive, tarEmpty);
    const std::vector<std::string> aloneFull = tarAloneCommand(archive, tarFull);
    const auto tarAlone = [&](const std::vector<std::string>& command, const std::string& dir,
                              bool empty) {
      if (empty) clearAll(dir);
      double t = 0;
      const int ended = runProgram(command, 120000, &t);
      if (!WIFEXITED(ended) || WEXITSTATUS(ended) != 0) throw Failure("tar failed on " + archive);
      return t;
    };
    // The trees over which the same archive unpacks again, as every re-fetch of a board does.
    throughCore(fullDir, false);
    tarAlone(aloneFull, tarFull, false);
    syncs.clear();
    merges.clear();
    std::vector<double> syncsEmpty, syncsFull;
    const auto samples = interleave({[&] {
                                       const double t = throughCore(emptyDir, true);
                                       syncsEmpty.push_back(syncs.back());
                                       return t;
                                     },
                                     [&] { return tarAlone(aloneEmpty, tarEmpty, true); },
                                     [&] {
                                       const double t = throughCore(fullDir, false);
                                       syncsFull.push_back(syncs.back());
                                       return t;
                                     },
                                     [&] { return tarAlone(aloneFull, tarFull, false); }},
                                    opt.warmup, 3 * opt.reps);
    const auto ms = [](const std::vector<double>& ns) {
      return withSpread(summarize(scaled(ns, 1e-6)), "ms");
    };
    const auto row = [&](const std::string& into, const std::vector<double>& lib,
                         const std::vector<double>& alone, const std::vector<double>& syncNs,
                         double goal) {
      const Summary ratio = summarize(combine(lib, alone, std::divides<double>()));
      table.add({"5", "untar() (unpackArchive) of " + treeText + " " + into,
                 ms(lib) + " (of it the journal's three syncs " +
                     ms(afterWarmup(syncNs, opt.warmup)) + ")",
                 "the same tar command alone " + into + " " + ms(alone), ratioText(ratio),
                 "≤ " + fixed(goal, 1) + " × tar alone", verdict(ratio.median <= goal)});
    };
    row("into an empty DIR", samples[0], samples[1], syncsEmpty, 1.2);
    row("over the same tree", samples[2], samples[3], syncsFull, 1.3);
    for (const std::string& d : {emptyDir, fullDir, tarEmpty, tarFull}) removeTree(d);
  }
}

// ---------------------------------------------------------------------------------------------
// 10. The guard's start.

namespace {

// When the program started and when its end was known, from the call that started it.
struct StartTimes {
  double started = 0;
  double ended = 0;
};

// Reads ombrel_bench_start_clock's line from `fd`, within `timeoutMs`: the time (ns) its
// main() began.
double startedNs(int fd, int timeoutMs, const std::string& what) {
  std::string text;
  const double deadline = nowNs() + timeoutMs * 1e6;
  while (text.find('\n') == std::string::npos) {
    const double left = (deadline - nowNs()) / 1e6;
    pollfd readable{fd, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&readable, 1, static_cast<int>(left) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0)
      throw Failure(what + ": no start line within " + std::to_string(timeoutMs) + " ms");
    char chunk[128];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(what + " ended its output without a start line: \"" + text + "\"");
    text.append(chunk, static_cast<size_t>(n));
  }
  const std::string prefix = "started_ns=";
  if (text.compare(0, prefix.size(), prefix) != 0)
    throw Failure(what + " wrote \"" + text + "\" instead of its start line");
  return std::stod(text.substr(prefix.size()));
}

struct Pipe {
  core::Descriptor read, write;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Failure("pipe: " + errnoText());
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

// `program` started by posix_spawn without arguments, its standard output and error on a pipe,
// and reaped through a process descriptor within a bound, as the guard is. With `startLine`, it
// writes ombrel_bench_start_clock's line; it must end with `exitStatus`.
StartTimes plainStart(const std::string& program, bool startLine, int exitStatus) {
  Pipe out;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDERR_FILENO);
  std::string arg0 = program;
  char* argv[] = {&arg0[0], nullptr};
  pid_t pid = -1;
  const double t0 = nowNs();
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw Failure("cannot start " + program + ": " + std::strerror(err));
  const core::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  StartTimes times;
  int status = 0;
  try {
    if (startLine) times.started = startedNs(out.read.get(), 10000, program) - t0;
    pollfd ended{pidfd.get(), POLLIN, 0};
    if (pidfd.valid() && ::poll(&ended, 1, 10000) != 1)
      throw Failure(program + " did not end within 10 s");
  } catch (...) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw;
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  times.ended = nowNs() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != exitStatus)
    throw Failure(program + " ended with " + core::describeExit(status) + ", not exit status " +
                  std::to_string(exitStatus));
  return times;
}

// The program started through the guard, in tar's place: its standard input a file, its
// working directory a scratch directory, its output on a pipe as tar's diagnostics.
StartTimes guardedStart(const std::string& program, int inputFd, int dirFd, int* landlockAbi) {
  Pipe out;
  core::GuardRequest request;
  request.guardPath = OMBREL_TAR_GUARD_PATH;
  request.archiveFd = inputFd;
  request.directoryFd = dirFd;
  request.program = {program};
  request.diagnosticsFd = out.write.get();
  const double t0 = nowNs();
  core::GuardProcess guard(request);
  StartTimes times;
  times.started = startedNs(out.read.get(), 10000, program + " under the guard") - t0;
  const core::GuardReport report = guard.wait();
  times.ended = nowNs() - t0;
  if (!report.failedStage.empty())
    throw Failure("the guard could not start " + program + ": " + report.failedStage + ", " +
                  std::strerror(report.failedError));
  if (report.stopped || !WIFEXITED(report.status) || WEXITSTATUS(report.status) != 0)
    throw Failure(program + " failed under the guard: " + core::describeExit(report.status));
  *landlockAbi = report.landlockAbi;
  return times;
}

}  // namespace

void guardStart(const Options& opt, const ScratchDir& scratch, Table& table) {
  const std::string program = OMBREL_BENCH_START_CLOCK_PATH;
  progress("10. the guard's start against posix_spawn of " + program);
  const std::string inputFile = scratch / "guard-input";
  writeFile(inputFile, {});
  const std::string workDir = scratch / "guard-dir";
  makeDir(workDir);
  const core::Descriptor input(::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) throw Failure("cannot open " + inputFile + ": " + errnoText());
  const core::Descriptor dir = openDirectoryAt(workDir);
  int landlockAbi = 0;

  // Each sample is the mean of as many starts as last --sample-ms; the end of each run goes
  // beside it.
  std::vector<double> guardEnds, plainEnds, guardAloneEnds;
  const auto starts = [&](unsigned times, const std::function<StartTimes()>& start,
                          std::vector<double>* ends) {
    double started = 0, ended = 0;
    for (unsigned i = 0; i < times; ++i) {
      const StartTimes t = start();
      started += t.started;
      ended += t.ended;
    }
    ends->push_back(ended / times);
    return started / times;
  };
  const auto viaGuard = [&] { return guardedStart(program, input.get(), dir.get(), &landlockAbi); };
  const auto plain = [&] { return plainStart(program, true, 0); };
  // The guard program alone: it loads, refuses the empty command line and ends (exit status 2).
  const auto guardAlone = [&] { return plainStart(OMBREL_TAR_GUARD_PATH, false, 2); };
  const unsigned kGuard = repeatsFor(viaGuard().ended, opt.sampleNs);
  const unsigned kPlain = repeatsFor(plain().ended, opt.sampleNs);
  const unsigned kAlone = repeatsFor(guardAlone().ended, opt.sampleNs);
  const auto samples = interleave({[&] { return starts(kGuard, viaGuard, &guardEnds); },
                                   [&] { return starts(kPlain, plain, &plainEnds); },
                                   [&] { return starts(kAlone, guardAlone, &guardAloneEnds); }},
                                  opt.warmup, opt.reps);

  const std::vector<double> guardUs = scaled(samples[0], 1e-3);
  const std::vector<double> plainUs = scaled(samples[1], 1e-3);
  const std::vector<double> guardEndUs = scaled(afterWarmup(guardEnds, opt.warmup), 1e-3);
  const std::vector<double> plainEndUs = scaled(afterWarmup(plainEnds, opt.warmup), 1e-3);
  const std::vector<double> aloneEndUs = scaled(afterWarmup(guardAloneEnds, opt.warmup), 1e-3);
  const std::string limits =
      "Landlock ABI " + std::to_string(landlockAbi) + ", seccomp filter, no_new_privs";
  table.add(
      {"10",
       "the guard's start: from the GuardProcess call to main() of a static program in "
       "tar's place (" +
           limits + "), " + std::to_string(kGuard) + " starts a sample",
       withSpread(summarize(guardUs), "µs") + " (guard − plain: " +
           withSpread(summarize(combine(guardUs, plainUs, std::minus<double>())), "µs") + ")",
       "posix_spawn of the same program, to its main() " + withSpread(summarize(plainUs), "µs") +
           "; of the guard program alone (it loads, refuses an empty command line and ends), to "
           "its reaping " +
           withSpread(summarize(aloneEndUs), "µs"),
       ratioText(summarize(combine(guardUs, plainUs, std::divides<double>()))), "-", "-"});
  table.add(
      {"10", "the same program's whole run through the guard: from the call to wait()'s report",
       withSpread(summarize(guardEndUs), "µs") + " (guard − plain: " +
           withSpread(summarize(combine(guardEndUs, plainEndUs, std::minus<double>())), "µs") + ")",
       "posix_spawn to its reaping " + withSpread(summarize(plainEndUs), "µs"),
       ratioText(summarize(combine(guardEndUs, plainEndUs, std::divides<double>()))), "-", "-"});
}

}  // namespace ombrel_bench
