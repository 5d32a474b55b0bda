// ombrel-fetch: copies a board's configuration archive out of its PROM, checks it whole and
// unpacks it. A fetch is a transaction on the directory: on any failure or on SIGINT, SIGTERM
// or SIGHUP the directory is put back as it was (see transaction.h).
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_check.h"
#include "console.h"
#include "ombrel_api.h"
#include "transaction.h"
#include "velk/velk_api.h"

namespace {

using ombrel_fetch::DirectoryTransaction;
using ombrel_fetch::OutputRelay;
using ombrel_fetch::ProgressLine;
using ombrel_fetch::setFetchSignalsBlocked;
using ombrel_fetch::StepError;

const char usage[] =
    "usage: ombrel-fetch [--dir DIR] [--file NAME] [--keep-root] [--no-untar] [--keep-partial]\n"
    "                    [--max-size BYTES] [--max-files N] [--progress] [-q] IP\n";

const char help[] =
    "Fetches the configuration archive stored in the PROM of the board at IP into DIR/NAME,\n"
    "checks it whole and unpacks it into DIR. On any failure, and when stopped by SIGINT,\n"
    "SIGTERM or SIGHUP, DIR is left as it was.\n"
    "\n"
    "  --dir DIR         output directory (default \".\"); it must exist\n"
    "  --file NAME       archive file name (default \"yaml.tar.gz\")\n"
    "  --keep-root       keep the archive's top directory when unpacking\n"
    "  --no-untar        only fetch and check the archive, do not unpack it\n"
    "  --keep-partial    after a failure keep what was read as DIR/NAME.partial\n"
    "  --max-size BYTES  refuse to unpack more than BYTES (suffixes K, M, G; default 1G)\n"
    "  --max-files N     refuse to unpack more than N members (default 100000)\n"
    "      --progress    show the progress line even when standard error is no terminal\n"
    "  -q, --quiet       print only errors\n"
    "  -h, --help        show this text\n"
    "      --version     show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when fetching, checking or unpacking failed, 2 on bad\n"
    "arguments. See ombrel-fetch(1).\n";

// The scan's summary starts with this line; it is shown only once the archive has passed.
const char summaryFirstLine[] = "A valid tarball was found:\n";

struct Options {
  std::string dir = ".";
  std::string file = "yaml.tar.gz";
  bool keepRoot = false;
  bool untar = true;
  bool keepPartial = false;
  uint64_t maxSize = uint64_t(1) << 30;
  uint64_t maxFiles = 100000;
  bool progress = false;
  bool quiet = false;
  std::string ip;
};

int badArguments(const std::string& why) {
  std::fprintf(stderr, "ombrel-fetch: %s\n%sTry 'ombrel-fetch --help' for more information.\n",
               why.c_str(), usage);
  return 2;
}

// Decimal, with an optional binary suffix K, M, G or T (KiB, MiB, ... too); false when the
// text is no such number or passes 2^64 - 1.
bool parseSize(const std::string& text, bool suffixes, uint64_t& value) {
  size_t i = 0;
  value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  if (i == 0) return false;
  const std::string suffix = text.substr(i);
  if (suffix.empty()) return true;
  if (!suffixes) return false;
  static const std::map<std::string, unsigned> shifts = {{"K", 10},   {"KiB", 10}, {"k", 10},
                                                         {"M", 20},   {"MiB", 20}, {"G", 30},
                                                         {"GiB", 30}, {"T", 40},   {"TiB", 40}};
  const auto found = shifts.find(suffix);
  if (found == shifts.end()) return false;
  if (value > (std::numeric_limits<uint64_t>::max() >> found->second)) return false;
  value <<= found->second;
  return true;
}

// Parses the command line; returns -1 to go on, or the exit status.
int parseArguments(int argc, char** argv, Options& o) {
  // Long options have codes of their own, above any character, so that getopt's optopt tells a
  // short option from a long one.
  enum {
    DIR = 1000,
    FILE_NAME,
    KEEP_ROOT,
    NO_UNTAR,
    KEEP_PARTIAL,
    MAX_SIZE,
    MAX_FILES,
    PROGRESS,
    VERSION,
    QUIET,
    HELP
  };
  const option options[] = {{"dir", required_argument, nullptr, DIR},
                            {"file", required_argument, nullptr, FILE_NAME},
                            {"keep-root", no_argument, nullptr, KEEP_ROOT},
                            {"no-untar", no_argument, nullptr, NO_UNTAR},
                            {"keep-partial", no_argument, nullptr, KEEP_PARTIAL},
                            {"max-size", required_argument, nullptr, MAX_SIZE},
                            {"max-files", required_argument, nullptr, MAX_FILES},
                            {"progress", no_argument, nullptr, PROGRESS},
                            {"quiet", no_argument, nullptr, QUIET},
                            {"help", no_argument, nullptr, HELP},
                            {"version", no_argument, nullptr, VERSION},
                            {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages below say more than getopt's
  int opt;
  while ((opt = getopt_long(argc, argv, ":hq", options, nullptr)) != -1) {
    switch (opt) {
      case DIR:
        o.dir = optarg;
        if (o.dir.empty()) return badArguments("--dir needs a directory, not an empty text");
        break;
      case FILE_NAME:
        o.file = optarg;
        if (o.file.empty()) return badArguments("--file needs a file name, not an empty text");
        break;
      case KEEP_ROOT:
        o.keepRoot = true;
        break;
      case NO_UNTAR:
        o.untar = false;
        break;
      case KEEP_PARTIAL:
        o.keepPartial = true;
        break;
      case MAX_SIZE:
        if (!parseSize(optarg, true, o.maxSize))
          return badArguments("--max-size: not a size: '" + std::string(optarg) + "'");
        break;
      case MAX_FILES:
        if (!parseSize(optarg, false, o.maxFiles))
          return badArguments("--max-files: not a count: '" + std::string(optarg) + "'");
        break;
      case PROGRESS:
        o.progress = true;
        break;
      case 'q':
      case QUIET:
        o.quiet = true;
        break;
      case 'h':
      case HELP:
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        return 0;
      case VERSION:
        std::printf("ombrel-fetch %s\n", OMBREL_VERSION);
        return 0;
      case ':':
        // Only long options take values.
        return badArguments(std::string(argv[optind - 1]) + " needs a value");
      default: {
        // A short option in a cluster is named by itself; a long one as written, without a value.
        if (optopt > 0 && optopt < 256)
          return badArguments("unknown option -" + std::string(1, char(optopt)));
        std::string written = argv[optind - 1];
        written = written.substr(0, written.find('='));
        return badArguments(optopt == 0 ? "unknown option " + written
                                        : written + " takes no value");
      }
    }
  }
  if (argc - optind != 1)
    return badArguments(argc == optind ? "the board's IP address is missing"
                                       : "exactly one IP address expected");
  o.ip = argv[optind];
  in_addr parsed;
  if (::inet_pton(AF_INET, o.ip.c_str(), &parsed) != 1)
    return badArguments("not an IPv4 address: '" + o.ip + "'");
  return -1;
}

// ---- the run's state, shared with the thread that takes the signals ----

enum class Phase { Preparing, Reading, Checking, Unpacking, Committing, Done };

struct Run {
  Options options;
  std::mutex mutex;  // held while the phase changes and while the directory is put back
  std::atomic<Phase> phase{Phase::Preparing};
  std::atomic<int> interrupted{0};
  DirectoryTransaction* transaction = nullptr;
  OutputRelay relay;
  bool relaying = false;
  ProgressLine progress;
  std::string partialPath;
};

Run* theRun = nullptr;
int signalPipe[2] = {-1, -1};

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

void sayError(const std::string& line) {
  if (theRun && theRun->relaying) theRun->relay.sync();
  std::fprintf(stderr, "ombrel-fetch: %s\n", line.c_str());
}

void sayNote(const std::string& line) {
  if (theRun && !theRun->options.quiet) sayError(line);
}

// Ends the process by `sig` itself, as a shell expects of a program that a signal stopped.
[[noreturn]] void dieBySignal(int sig) {
  if (theRun && theRun->relaying) theRun->relay.finish();
  std::fflush(stderr);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Every process below this one, found through /proc: tar and what tar started.
std::vector<pid_t> descendants() {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::vector<pid_t> found;
  std::vector<pid_t> queue = {::getpid()};
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    for (pid_t child : children[parent]) {
      found.push_back(child);
      queue.push_back(child);
    }
  }
  return found;
}

// Waits, within a bound, for children that the unpacking left behind (tar's own children reach
// this process when tar ends first), then kills what is left.
void reapStrays() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return;  // no children left
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t child : descendants()) ::kill(child, SIGKILL);
      while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Puts the directory back; the caller holds the run's mutex. Returns false when that failed
// (the message is printed; the journal stays for the next run).
bool putBack(Run& run) {
  if (!run.transaction || !run.transaction->active()) return true;
  const bool keep = run.options.keepPartial && run.phase.load() != Phase::Preparing;
  try {
    run.transaction->rollback(keep ? run.partialPath : "");
  } catch (const std::exception& e) {
    sayError(e.what());
    return false;
  }
  if (keep && ::access(run.partialPath.c_str(), F_OK) == 0)
    sayNote("what was read is kept in " + run.partialPath);
  return true;
}

// The thread that takes SIGINT, SIGTERM and SIGHUP (their handler only passes them on here).
void takeSignals() {
  setFetchSignalsBlocked(false);
  Run& run = *theRun;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(signalPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int sig = byte;
    std::unique_lock<std::mutex> lock(run.mutex);
    if (run.interrupted.exchange(sig) != 0) continue;  // already on the way out
    const Phase phase = run.phase.load();
    if (phase == Phase::Unpacking) {
      // The main thread puts the directory back once tar has ended; tar and its children get
      // the signal until then (again, in case tar had not started yet).
      lock.unlock();
      while (run.phase.load() == Phase::Unpacking) {
        for (pid_t child : descendants()) ::kill(child, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    if (run.transaction && run.transaction->active()) {
      // The library's scan may go on writing into a file that is no longer in DIR; the process
      // ends before it returns.
      run.progress.clearNow();
      if (run.relaying) run.relay.release(false);
      if (putBack(run))
        sayError("interrupted by " + std::string(signalName(sig)) + "; " + run.options.dir +
                 " is as it was");
    }
    dieBySignal(sig);
  }
}

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (::write(signalPipe[1], &byte, 1) < 0) {
  }
  errno = saved;
}

void ignoreSignal(int) {}

void startSignalThread() {
  // A reader that went away (ombrel-fetch IP | head -1) must not end a fetch half-way: writes to
  // it fail with EPIPE and their text is lost. A handler rather than SIG_IGN, so that tar and
  // its children start with the default again.
  struct sigaction pipeAction;
  std::memset(&pipeAction, 0, sizeof pipeAction);
  pipeAction.sa_handler = ignoreSignal;
  sigemptyset(&pipeAction.sa_mask);
  ::sigaction(SIGPIPE, &pipeAction, nullptr);

  if (::pipe2(signalPipe, O_CLOEXEC) != 0)
    throw StepError(std::string("pipe: ") + std::strerror(errno));
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored by whoever started the tool (nohup) stays ignored.
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  std::thread(takeSignals).detach();
}

// ---- the steps ----

[[noreturn]] void fail(Run& run, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.progress.stop();
    if (run.relaying) run.relay.release(false);
    if (!message.empty()) sayError(message);
    putBack(run);
    run.phase = Phase::Done;
  }
  if (run.relaying) run.relay.finish();
  std::exit(1);
}

// Changes the phase unless a signal came first; then the signal's thread ends the process, or,
// after unpacking, this thread does.
void enterPhase(Run& run, Phase phase) {
  std::unique_lock<std::mutex> lock(run.mutex);
  if (run.interrupted.load() != 0) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(30));  // the signal's thread ends us
    std::_Exit(1);
  }
  run.phase = phase;
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

struct Checked {
  std::vector<std::string> topNames;  // what the unpacking creates at the top of DIR
  uint64_t archiveBytes = 0;          // the archive without what follows its end
  bool trailingData = false;          // bytes that are not erase fill follow the archive
};

// The whole-archive check.
Checked checkArchive(Run& run, const Ombrel& reader) {
  namespace archive = ombrel::archive;
  const Options& o = run.options;
  const std::string path = run.transaction->archivePath();
  archive::Limits limits;
  if (o.untar) {
    limits.maxUnpackedBytes = o.maxSize;
    limits.maxEntries = o.maxFiles;
    // The whole tar stream: the files, and for each member its headers (long names and pax
    // records included) and padding, generously; the rest of a stream of compressed zeros is
    // not worth inflating.
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    const uint64_t headers =
        o.maxFiles > (most - (16u << 20)) / 4096 ? most : o.maxFiles * 4096 + (16u << 20);
    limits.maxInflatedBytes = o.maxSize > most - headers ? most : o.maxSize + headers;
  }
  archive::Inspection inspection;
  try {
    inspection = archive::inspect(path, limits);
    if (o.untar) archive::judgeForUnpacking(inspection, o.keepRoot ? 0 : 1, o.dir);
  } catch (const archive::ArchiveError& e) {
    std::string message = e.what();
    if (e.kind() == archive::ArchiveError::Kind::Truncated)
      message += "; the PROM's scan stopped at an erased-looking word at address " +
                 hex32(reader->getEndAddress()) + " inside the archive";
    if (e.kind() == archive::ArchiveError::Kind::LimitExceeded)
      message += " (--max-size and --max-files set the limits)";
    fail(run, message);
  }
  Checked checked;
  checked.archiveBytes = inspection.compressedBytes;
  checked.trailingData = inspection.trailingBytes > 0 && !inspection.trailingZeros;
  if (checked.trailingData)
    sayNote("warning: " + path + ": " + std::to_string(inspection.trailingBytes) +
            " bytes after the end of the archive are not erase fill; they are ignored");
  if (!o.untar) return checked;

  // Stripping the top directory must not drop anything: one top directory holds every member.
  const unsigned strip = o.keepRoot ? 0 : 1;
  std::set<std::string> tops;
  std::set<std::string> names;
  for (const archive::Entry& entry : inspection.entries) {
    const std::vector<std::string> parts = archive::pathComponents(entry.name);
    if (parts.empty()) continue;
    if (strip == 1) {
      if (parts.size() == 1 && entry.type != archive::EntryType::Directory)
        fail(run, path + ": '" + entry.name + "' lies at the top of the archive, outside any top " +
                      "directory; unpacking without the top directory would drop it (--keep-root " +
                      "unpacks the archive as it is)");
      tops.insert(parts[0]);
      if (tops.size() > 1)
        fail(run, path + ": the archive has more than one top directory ('" + *tops.begin() +
                      "', '" + *tops.rbegin() + "'); unpacking without the top directory would " +
                      "merge them (--keep-root unpacks the archive as it is)");
    }
    bool climbs = false;
    for (const std::string& part : parts) climbs = climbs || part == "..";
    if (!climbs && parts.size() > strip) names.insert(parts[strip]);
  }
  // The tool's own names beside the archive are not the archive's to replace.
  const std::vector<std::string> fileParts = archive::pathComponents(o.file);
  const std::string file = fileParts.empty() ? o.file : fileParts[0];
  for (const std::string& own : {file, o.file + ".ombrel-fetch", o.file + ".partial"})
    if (names.count(own))
      fail(run, path + ": the archive holds '" + own + "' at the top of what it unpacks, where " +
                    "ombrel-fetch keeps " + o.dir + "/" + own);
  checked.topNames.assign(names.begin(), names.end());
  return checked;
}

// The library's texts for a failing output file that give no reason; the system's is added.
bool lacksReason(const std::string& text, const std::string& path) {
  return text == "Unable to open output file " + path ||
         text == "Unable to write output file " + path;
}

int fetch(Run& run) {
  const Options& o = run.options;
  DirectoryTransaction transaction(o.dir, o.file);
  run.transaction = &transaction;
  run.partialPath = transaction.archivePath() + ".partial";
  try {
    std::lock_guard<std::mutex> lock(run.mutex);
    transaction.lock();
    if (transaction.recover())
      sayNote("put back " + transaction.archivePath() + " and what it unpacked, as they were " +
              "before an earlier fetch was interrupted");
  } catch (const StepError& e) {
    fail(run, e.what());
  }

  Ombrel reader;
  try {
    reader = IOmbrel::create(o.ip);
    reader->setOutputDir(o.dir);
    reader->setFileName(o.file);
  } catch (const VELKError&) {
    fail(run, "");  // the library printed its line
  } catch (const std::exception& e) {
    fail(run, o.ip + ": " + e.what());
  }

  // The archive's file exists from here on, created by the tool so that its failure has a
  // reason and its growth can be watched.
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    try {
      transaction.begin();
    } catch (const StepError& e) {
      sayError(e.what());
      putBack(run);
      run.phase = Phase::Done;
      if (run.relaying) run.relay.finish();
      std::exit(1);
    }
  }
  fd = ::open(transaction.archivePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(run, "cannot create " + transaction.archivePath() + ": " + std::strerror(errno));

  enterPhase(run, Phase::Reading);
  if (run.relaying) run.relay.holdFrom(summaryFirstLine);
  const bool showProgress = o.progress || (!o.quiet && ::isatty(2));
  if (showProgress) run.progress.start(fd);
  try {
    errno = 0;
    reader->readTarball();
  } catch (const VELKError&) {
    fail(run, "");
  } catch (const std::exception& e) {
    const int error = errno;
    const std::string text = e.what();
    const std::string& path = transaction.archivePath();
    if (lacksReason(text, path) && error != 0) fail(run, text + ": " + std::strerror(error));
    fail(run, text.find(path) != std::string::npos ? text : o.ip + ": " + text);
  }
  run.progress.stop();
  ::close(fd);

  enterPhase(run, Phase::Checking);
  const Checked checked = checkArchive(run, reader);
  if (run.relaying) run.relay.release(true);

  if (o.untar) {
    enterPhase(run, Phase::Unpacking);
    std::string failure;
    try {
      transaction.setAsideTree(checked.topNames);
      // gzip fails on data after the archive; tar gets the archive alone. The library prints
      // only the directory, so the line stays the same.
      if (checked.trailingData)
        reader->setFileName(transaction.copyArchivePrefix(checked.archiveBytes));
      setFetchSignalsBlocked(false);  // tar inherits the mask
      reader->untar(!o.keepRoot);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    setFetchSignalsBlocked(true);
    reapStrays();
    std::unique_lock<std::mutex> lock(run.mutex);
    run.phase = Phase::Checking;  // releases the signal's thread from its loop
    // Ctrl-C on a terminal reaches tar too, and tar may end before the signal's thread has
    // noted the signal: a tar stopped by one of these signals stands for it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      const std::string ending = "killed by signal " + std::to_string(sig);
      if (failure.size() >= ending.size() &&
          failure.compare(failure.size() - ending.size(), ending.size(), ending) == 0) {
        int none = 0;
        run.interrupted.compare_exchange_strong(none, sig);
      }
    }
    if (const int sig = run.interrupted.load()) {
      if (run.relaying) run.relay.sync();
      if (putBack(run))
        sayError("interrupted by " + std::string(signalName(sig)) + "; " + o.dir + " is as it was");
      dieBySignal(sig);
    }
    lock.unlock();
    if (!failure.empty()) fail(run, failure);
  }

  {
    std::lock_guard<std::mutex> lock(run.mutex);
    if (run.interrupted.load() == 0) {
      run.phase = Phase::Committing;
      try {
        transaction.commit();
      } catch (const StepError& e) {
        run.phase = Phase::Checking;
        sayError(e.what());
        putBack(run);
        run.phase = Phase::Done;
        if (run.relaying) run.relay.finish();
        std::exit(1);
      }
      run.phase = Phase::Done;
    }
  }
  enterPhase(run, Phase::Done);
  if (run.relaying) run.relay.finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each line reaches a pipe or a log as it is printed, the library's included.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Never destroyed: the relay and signal threads use it until the process ends.
  theRun = new Run;
  Run& run = *theRun;
  const int parsed = parseArguments(argc, argv, run.options);
  if (parsed >= 0) return parsed;

  if (run.options.quiet) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  } else {
    run.relaying = run.relay.start();
  }
  // tar's children reach this process when tar ends first, so that none outlives the fetch.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Every thread but the signal thread keeps the signals blocked, the library's calls too; the
  // unpacking unblocks them for tar.
  setFetchSignalsBlocked(true);
  try {
    startSignalThread();
  } catch (const StepError& e) {
    sayError(e.what());
    return 1;
  }
  return fetch(run);
}
