// untar(): the exact tar invocation (through a fake tar that records its arguments), real
// unpacking of an archive fetched from an emulated board, and every way tar can fail. tar reads
// the checked archive on its standard input and unpacks in a fresh directory it is started in,
// so its argument list is the same for every path.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/library/test_support.h"

namespace ombrel_test {
inline namespace {

using velk_emu::BoardBuilder;

const char* const UNPACKED = "The tarball was ungziped and untared on ";
const char* const STRIPPED = "The root directory in the tarball was stripped\n";

const std::vector<uint8_t> TINY_ARCHIVE = {0x1F, 0x8B, 0x08, 0x00, 0x12, 0x34};

class UntarTest : public LibraryTest {
 protected:
  // A reader of a board whose PROM holds `archive` at 0x2000.
  Ombrel readerFor(const std::vector<uint8_t>& archive) {
    startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x2000).build(), freshBoardIp());
    return createReader();
  }
  // A reader that unpacks into `dir`, which holds a valid empty archive, with a tar on PATH that
  // runs the shell commands `body`.
  Ombrel readerWithFakeTar(const std::string& dir, const std::string& body) {
    Ombrel reader = readerFor(TINY_ARCHIVE);
    reader->setOutputDir(dir);
    std::filesystem::create_directories(dir);
    writeFile(dir + "/yaml.tar.gz", emptyTarGz());
    useFakeTar(body);
    return reader;
  }
  // `text` with "%s" replaced by the scratch directory.
  std::string expand(const std::string& text) const {
    std::string s = text;
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, scratch_.path());
    return s;
  }
};

// --- The argument list ------------------------------------------------------------------------

struct ArgumentRow {
  const char* name;
  const char* dir;   // nullptr: the default directory
  const char* file;  // nullptr: the default file name
  bool strip;
  std::string out;  // "%s": the scratch directory
};

// Rows show by name in test listings.
const ArgumentRow argumentRows[] = {
    {"KeepRootWithBlanks", "%s/out dir", "my archive.tar.gz", false,
     std::string(UNPACKED) + "%s/out dir\n"},
    {"StripRootWithBlanks", "%s/out dir", "my archive.tar.gz", true,
     std::string(UNPACKED) + "%s/out dir\n" + STRIPPED},
    {"DefaultPaths", nullptr, nullptr, false, std::string(UNPACKED) + ".\n"},
    {"SlashesAsGiven", "%s//out dir/", nullptr, true,
     std::string(UNPACKED) + "%s//out dir/\n" + STRIPPED},
    // No shell between the library and tar: nothing is expanded or split.
    {"ShellCharactersStayLiteral", "%s/a;b $(echo x) 'q'", "*.tgz", false,
     std::string(UNPACKED) + "%s/a;b $(echo x) 'q'\n"},
};

const std::vector<std::string> KEEP_ROOT_ARGS = {"-zxf", "/proc/self/fd/0", "-C", "."};
const std::vector<std::string> STRIP_ROOT_ARGS = {"-zxf", "/proc/self/fd/0", "-C", ".",
                                                  "--strip-components=1"};

class UntarArgumentsTest : public UntarTest, public ::testing::WithParamInterface<ArgumentRow> {};

TEST_P(UntarArgumentsTest, EachPathIsOneArgument) {
  const ArgumentRow& row = GetParam();
  Ombrel reader = readerFor(TINY_ARCHIVE);
  changeToScratch();
  if (row.dir) reader->setOutputDir(expand(row.dir));
  if (row.file) reader->setFileName(row.file);
  // untar() reads the archive before tar runs: one it accepts lies at the path.
  const std::string dir = row.dir ? expand(row.dir) : ".";
  std::filesystem::create_directories(dir);
  writeFile(dir + "/" + (row.file ? row.file : "yaml.tar.gz"), emptyTarGz());
  useFakeTar();

  const Outcome outcome = runCaptured([&] { reader->untar(row.strip); });

  ASSERT_FALSE(outcome.threw()) << outcome.errorText();
  EXPECT_EQ(documentedTarArgs(outcome.err), row.strip ? STRIP_ROOT_ARGS : KEEP_ROOT_ARGS);
  EXPECT_EQ(outcome.out, expand(row.out));
  EXPECT_EQ(withoutFakeTarArgs(outcome.err), "");
}

INSTANTIATE_TEST_SUITE_P(Invocations, UntarArgumentsTest, ::testing::ValuesIn(argumentRows),
                         RowName());

// --- tar fails ---------------------------------------------------------------------------------

struct FakeFailureRow {
  const char* name;
  const char* body;  // the fake tar's script after it has recorded its arguments
  const char* why;   // what the error says after "tar failed to unpack <archive> into <dir>: "
  const char* err;   // what tar wrote, as the host's standard error shows it
};

const FakeFailureRow fakeFailureRows[] = {
    {"ExitStatus3", "exit 3", "exit status 3", ""},
    {"ExitStatus1", "exit 1", "exit status 1", ""},
    {"KilledBySignal", "kill -KILL $$", "killed by signal 9", ""},
    {"TerminatedBySignal", "kill -TERM $$", "killed by signal 15", ""},
    // A member that a limit stopped is named, with tar's reason; tar's words reach the host.
    {"StoppedAtAMember",
     "echo 'tar: top/dev: Cannot mknod: Operation not permitted' >&2\n"
     "echo 'tar: top/fifo: Cannot mkfifo: Operation not permitted' >&2\n"
     "echo 'tar: Exiting with failure status due to previous errors' >&2\nexit 2",
     "exit status 2, first at member top/dev: Cannot mknod: Operation not permitted",
     "tar: top/dev: Cannot mknod: Operation not permitted\n"
     "tar: top/fifo: Cannot mkfifo: Operation not permitted\n"
     "tar: Exiting with failure status due to previous errors\n"},
    // Lines that name no member leave the text as it is.
    {"WordsWithoutAMember", "echo 'gzip: stdin: unexpected end of file' >&2\nexit 2",
     "exit status 2", "gzip: stdin: unexpected end of file\n"},
};

class UntarFakeFailureTest : public UntarTest,
                             public ::testing::WithParamInterface<FakeFailureRow> {};

TEST_P(UntarFakeFailureTest, ThrowsNamingTarTheArchiveAndTheStatus) {
  const FakeFailureRow& row = GetParam();
  const std::string dir = scratch_ / "out";
  Ombrel reader = readerWithFakeTar(dir, row.body);

  const Outcome outcome = runCaptured([&] { reader->untar(true); });

  EXPECT_EQ(outcome.errorType(), "std::runtime_error");
  EXPECT_EQ(outcome.errorText(),
            "tar failed to unpack " + dir + "/yaml.tar.gz into " + dir + ": " + row.why);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(withoutFakeTarArgs(outcome.err), row.err);
  // tar did run, with the usual arguments.
  EXPECT_EQ(documentedTarArgs(outcome.err), STRIP_ROOT_ARGS);
}

INSTANTIATE_TEST_SUITE_P(Endings, UntarFakeFailureTest, ::testing::ValuesIn(fakeFailureRows),
                         RowName());

// --- The real tar ------------------------------------------------------------------------------

struct RealRow {
  const char* name;
  bool strip;
};

const RealRow realRows[] = {{"StripRoot", true}, {"KeepRoot", false}};

class UntarRealTest : public UntarTest, public ::testing::WithParamInterface<RealRow> {};

TEST_P(UntarRealTest, UnpacksTheFetchedArchiveByteForByte) {
  const RealRow& row = GetParam();
  const std::string src = scratch_ / "src";
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, src);
  ASSERT_FALSE(archive.empty());
  Ombrel reader = readerFor(archive);
  const std::string out = scratch_ / "out dir";
  std::filesystem::create_directories(out);
  reader->setOutputDir(out);

  const Outcome read = runCaptured([&] { reader->readTarball(); });
  ASSERT_FALSE(read.threw()) << read.errorText();
  const Outcome unpack = runCaptured([&] { reader->untar(row.strip); });

  ASSERT_FALSE(unpack.threw()) << unpack.errorText() << "\n" << unpack.err;
  EXPECT_EQ(unpack.out, UNPACKED + out + "\n" + (row.strip ? STRIPPED : ""));
  EXPECT_EQ(treeOf(out, {"yaml.tar.gz"}), treeOf(row.strip ? src + "/top" : src));
  // The archive stays next to what was unpacked from it.
  EXPECT_TRUE(fileExists(out + "/yaml.tar.gz"));
}

INSTANTIATE_TEST_SUITE_P(Trees, UntarRealTest, ::testing::ValuesIn(realRows), RowName());

enum RealFailure { MISSING_ARCHIVE, DAMAGED_ARCHIVE, TAR_NOT_FOUND };

struct RealFailureRow {
  const char* name;
  RealFailure failure;
  const char* reason;  // what the error says after the archive's path ("" for the TarNotFound row)
};

const RealFailureRow realFailureRows[] = {
    {"MissingArchive", MISSING_ARCHIVE, "cannot be opened: No such file or directory"},
    {"DamagedArchive", DAMAGED_ARCHIVE, "is not gzip data"},
    {"TarNotFound", TAR_NOT_FOUND, ""},
};

class UntarRealFailureTest : public UntarTest,
                             public ::testing::WithParamInterface<RealFailureRow> {};

TEST_P(UntarRealFailureTest, ThrowsAndPrintsNoSuccessLine) {
  const RealFailureRow& row = GetParam();
  Ombrel reader = readerFor(TINY_ARCHIVE);
  const std::string out = scratch_ / "out";
  std::filesystem::create_directories(out);
  reader->setOutputDir(out);
  const std::string archive = out + "/yaml.tar.gz";
  if (row.failure == DAMAGED_ARCHIVE) writeTextFile(archive, "this is not a gzip file\n");
  if (row.failure == TAR_NOT_FOUND) {
    writeFile(archive, makeSampleArchive(scratch_, scratch_ / "src"));
    std::filesystem::create_directories(scratch_ / "empty-bin");
    setPath(scratch_ / "empty-bin");
  }

  const Outcome outcome = runCaptured([&] { reader->untar(true); });

  EXPECT_EQ(outcome.errorType(), "std::runtime_error");
  const std::string text = outcome.errorText();
  if (row.failure != TAR_NOT_FOUND) {
    // The archive is read before tar runs; tar never sees it.
    EXPECT_EQ(text, "Unable to unpack " + archive + " into " + out + ": " + row.reason);
  } else {
    EXPECT_EQ(text, "Unable to start tar to unpack " + archive + ": No such file or directory");
  }
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(Failures, UntarRealFailureTest, ::testing::ValuesIn(realFailureRows),
                         RowName());

// --- The host's handling of SIGCHLD ------------------------------------------------------------

std::atomic<int> chldSignals{0};
std::atomic<int> reapedByHost{0};

// A host's SIGCHLD handler that reaps whatever child has ended.
void reapAnyChild(int) {
  ++chldSignals;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) ++reapedByHost;
}
void countSignal(int) { ++chldSignals; }

struct SigchldRow {
  const char* name;
  void (*handler)(int);
  int flags;
  const char* body;   // the fake tar's ending
  const char* error;  // "" when untar() succeeds; else the end of its error text
};

const SigchldRow sigchldRows[] = {
    {"IgnoredAndTarSucceeds", SIG_IGN, 0, "exit 0", ""},
    {"IgnoredAndTarFails", SIG_IGN, 0, "exit 3", ": exit status 3"},
    {"NoChildWaitAndTarFails", SIG_DFL, SA_NOCLDWAIT, "exit 3", ": exit status 3"},
    {"HostHandlerReapsAnyChild", reapAnyChild, 0, "exit 4", ": exit status 4"},
    {"HostHandlerCountsSignals", countSignal, 0, "exit 0", ""},
    // tar takes its time: the host's handling holds all the while.
    {"IgnoredDuringASlowTar", SIG_IGN, 0, "sleep 0.5; exit 3", ": exit status 3"},
    {"HostHandlerReapsDuringASlowTar", reapAnyChild, 0, "sleep 0.5; exit 0", ""},
};

class UntarSigchldTest : public UntarTest, public ::testing::WithParamInterface<SigchldRow> {};

// However the host handles SIGCHLD, untar() learns how tar ended.
TEST_P(UntarSigchldTest, TarsEndIsKnown) {
  const SigchldRow& row = GetParam();
  const std::string dir = scratch_ / "out";
  Ombrel reader = readerWithFakeTar(dir, row.body);

  struct sigaction host = {}, saved = {};
  host.sa_handler = row.handler;
  host.sa_flags = row.flags | SA_RESTART;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &host, &saved), 0);
  chldSignals = 0;
  reapedByHost = 0;
  const Outcome outcome = runCaptured([&] { reader->untar(true); });
  ::sigaction(SIGCHLD, &saved, nullptr);

  if (*row.error == 0) {
    EXPECT_FALSE(outcome.threw()) << outcome.errorText();
    EXPECT_EQ(outcome.out, UNPACKED + dir + "\n" + STRIPPED);
  } else {
    EXPECT_EQ(outcome.errorText(),
              "tar failed to unpack " + dir + "/yaml.tar.gz into " + dir + row.error);
  }
  // The host's handler may see the end of the guard that started tar, as of any child a
  // library starts (system() and popen() alike), and may even reap it: tar's end is known all
  // the same, through the guard's report.
  EXPECT_LE(chldSignals, 1);
  EXPECT_LE(reapedByHost, 1);
  EXPECT_FALSE(fakeTarArgs(outcome.err).empty());
}

INSTANTIATE_TEST_SUITE_P(Hosts, UntarSigchldTest, ::testing::ValuesIn(sigchldRows), RowName());

}  // namespace
}  // namespace ombrel_test

namespace ombrel_test {
inline namespace {

std::atomic<int> termSignals{0};
char handledMark[4096];

// Whether some unpacking directory of `dir` holds `name` in the tree tar makes: it lies in DIR
// or in the call's journal there, each named with the reserved prefix.
bool inUnpackingTree(const std::string& dir, const std::string& name, unsigned depth = 2) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind(".ombrel-unpack.", 0) == 0 &&
        (fileExists((entry.path() / "tree" / name).string()) ||
         (depth > 1 && inUnpackingTree(entry.path().string(), name, depth - 1))))
      return true;
  return false;
}

// A host with a SIGTERM handler: a SIGTERM for the thread in untar() is handled while tar runs,
// not once it has ended, and untar() still learns how tar ended. The fake tar marks its start
// in its working directory and then waits (30 s at most) for the mark the handler leaves, and
// fails when it never comes: untar() succeeds only when the handler ran while tar ran.
TEST_F(UntarTest, TheHostsSigtermHandlerRunsWhileASlowTarRuns) {
  const std::string dir = scratch_ / "out";
  const std::string handled = scratch_ / "handled";
  std::snprintf(handledMark, sizeof handledMark, "%s", handled.c_str());
  Ombrel reader =
      readerWithFakeTar(dir, "touch tar-started; for i in $(seq 600); do [ -e '" + handled +
                                 "' ] && { rm tar-started; exit 0; }; sleep 0.05; done; exit 3");
  struct sigaction handler = {}, saved = {}, ignore = {}, savedChld = {};
  handler.sa_handler = [](int) {
    ++termSignals;
    const int fd = ::open(handledMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  };
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &saved), 0);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &savedChld), 0);
  termSignals = 0;
  const pthread_t caller = ::pthread_self();
  std::thread sender([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!inUnpackingTree(dir, "tar-started") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::pthread_kill(caller, SIGTERM);
  });
  const Outcome outcome = runCaptured([&] { reader->untar(true); });
  sender.join();
  ::sigaction(SIGTERM, &saved, nullptr);
  ::sigaction(SIGCHLD, &savedChld, nullptr);

  EXPECT_EQ(termSignals, 1);
  EXPECT_FALSE(outcome.threw()) << outcome.errorText();
  EXPECT_EQ(outcome.out, UNPACKED + dir + "\n" + STRIPPED);
}

}  // namespace
}  // namespace ombrel_test
