// The limits the guard puts on what it starts, judged on what a program in tar's place manages
// to do: the system call filter call by call, Landlock's writes, the umask, and the environment
// tar and gzip get (with the system's tar on archives that a steering variable would unpack
// otherwise, and the guard's own table of names).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "guard/tar_environment.h"
#include "tests/common/raw_tar.h"
#include "tests/guard/guard_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using ombrel::core::describeExit;

// ---- The system call filter ------------------------------------------------------------------

struct CallRow {
  const char* name;
  const char* call;  // what ombrel-syscall-probe makes
  const char* ends;  // how the probe ends under the guard
  bool made;         // whether DIR/made is there afterwards
};
const CallRow CALL_ROWS[] = {
    {"RegularFileByMknod", "regular", "exit status 0", true},
    {"Fifo", "fifo", "exit status 1", false},
    {"Socket", "socket", "exit status 1", false},
    {"CharacterDevice", "chardev", "exit status 1", false},
#ifdef SYS_mknod
    {"FifoByTheOldCall", "fifo-by-mknod", "exit status 1", false},
    {"RegularFileWithoutTypeByTheOldCall", "regular-by-mknod", "exit status 0", true},
#endif
    {"RenameLeavingAWhiteout", "whiteout", "exit status 1", false},
#if defined(__x86_64__)
    // A call of a foreign ABI ends the process (SIGSYS).
    // tar and gzip make no sockets; gzip's pipe is made by pipe().
    {"InternetSocket", "inet-socket", "exit status 13", false},
    {"UnixSocket", "unix-socket", "exit status 13", false},
    {"SocketPair", "socketpair", "exit status 13", false},
    {"X32Call", "x32", "killed by signal 31", false},
    {"I386Call", "i386", "killed by signal 31", false},
#endif
};
class SyscallFilterTest : public ::testing::TestWithParam<CallRow> {};

TEST_P(SyscallFilterTest, OnlyARegularFileIsMade) {
  const CallRow& row = GetParam();
  ScratchDir scratch;
  if (std::string(row.call) == "i386") {
    // Outside the guard first: without the kernel's i386 entry the call faults instead.
    ScratchDir outside;
    const ProcessResult direct = runProcess({PROBE, row.call, outside.path()}, "", "");
    if (!succeeded(direct)) GTEST_SKIP() << "no i386 entry here: " << describeStatus(direct);
  }
  const GuardRun run = runGuarded({PROBE, row.call, scratch.path()}, scratch.path());
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(describeExit(run.report.status), row.ends) << run.err;
  struct stat st;
  EXPECT_EQ(::lstat((scratch / "made").c_str(), &st) == 0, row.made);
  if (row.made) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}
INSTANTIATE_TEST_SUITE_P(Calls, SyscallFilterTest, ::testing::ValuesIn(CALL_ROWS), RowName());

// Every extended-attribute call fails as on a file system without them; those of kernels newer
// than this one too (by number).
struct XattrRow {
  const char* name;
  const char* call;
};
const XattrRow XATTR_ROWS[] = {
    {"Set", "setxattr"},
    {"SetOnTheLink", "lsetxattr"},
    {"SetByDescriptor", "fsetxattr"},
    {"Get", "getxattr"},
    {"GetOnTheLink", "lgetxattr"},
    {"GetByDescriptor", "fgetxattr"},
    {"List", "listxattr"},
    {"ListOnTheLink", "llistxattr"},
    {"ListByDescriptor", "flistxattr"},
    {"Remove", "removexattr"},
    {"RemoveOnTheLink", "lremovexattr"},
    {"RemoveByDescriptor", "fremovexattr"},
    {"SetAt", "setxattrat"},
    {"GetAt", "getxattrat"},
    {"ListAt", "listxattrat"},
    {"RemoveAt", "removexattrat"},
};
class XattrFilterTest : public ::testing::TestWithParam<XattrRow> {};

TEST_P(XattrFilterTest, FailsWithNotSupported) {
  ScratchDir scratch;
  const GuardRun run = runGuarded({PROBE, GetParam().call, scratch.path()}, scratch.path());
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(describeExit(run.report.status), "exit status 95") << run.err;
}
INSTANTIATE_TEST_SUITE_P(Calls, XattrFilterTest, ::testing::ValuesIn(XATTR_ROWS), RowName());

// Outside the guard the same file takes an attribute: the refusal above is the filter's.
TEST(XattrFilter, TheFileSystemTakesAttributesOutsideTheGuard) {
  ScratchDir scratch;
  const ProcessResult direct = runProcess({PROBE, "setxattr", scratch.path()}, "", "");
  if (describeStatus(direct) == "exit status 95")
    GTEST_SKIP() << "the scratch file system has no user attributes";
  EXPECT_TRUE(succeeded(direct)) << describeStatus(direct);
}

// ---- Landlock ----------------------------------------------------------------------------------

// The ABI the guard limits writes with here (0: none, or only ABI 1).
int guardLandlockAbi() {
  static const int abi = [] {
    ScratchDir scratch;
    return runGuarded({PROBE, "umask"}, scratch.path()).report.landlockAbi;
  }();
  return abi;
}

struct WriteRow {
  const char* name;
  const char* call;  // write, mkdir, symlink, rename-across, unlink, truncate, read or signal
  // "{dir}" is the unpacking directory, "{outside}" a directory beside it, each holding a file
  // "victim"; "{host}" is this process's id.
  const char* path;
  bool landlock;
  const char* ends;
  int abi = 2;  // the Landlock ABI the row needs
};
const WriteRow WRITE_ROWS[] = {
    {"FileBeneath", "write", "{dir}/file", true, "exit status 0"},
    {"FileDeepBeneath", "write", "{dir}/sub/file", true, "exit status 0"},
    {"FileOutside", "write", "{outside}/file", true, "exit status 13"},
    {"DirectoryOutside", "mkdir", "{outside}/made", true, "exit status 13"},
    {"SymlinkOutside", "symlink", "{outside}/link", true, "exit status 13"},
    {"RenameAcrossDirectoriesBeneath", "rename-across", "{dir}", true, "exit status 0"},
    // A real write, opened with O_TRUNC as a shell's redirection does.
    {"DevNull", "write", "/dev/null", true, "exit status 0"},
    {"FileOutsideWithoutLandlock", "write", "{outside}/file", false, "exit status 0"},
    {"RemoveFileBeneath", "unlink", "{dir}/victim", true, "exit status 0"},
    {"RemoveFileOutside", "unlink", "{outside}/victim", true, "exit status 13"},
    {"TruncateOutside", "truncate", "{outside}/victim", true, "exit status 13", 3},
    // Reading stays unrestricted, handled as it is.
    {"ReadOutside", "read", "{outside}/victim", true, "exit status 0"},
    // A signal to a process outside the guard's domain: the test itself.
    {"SignalOutside", "signal", "{host}", true, "exit status 1", 6},
    {"SignalOutsideWithoutLandlock", "signal", "{host}", false, "exit status 0"},
};
class LandlockTest : public ::testing::TestWithParam<WriteRow> {};

std::string expand(std::string s, const std::string& dir, const std::string& outside) {
  for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  for (size_t at; (at = s.find("{outside}")) != std::string::npos;) s.replace(at, 9, outside);
  for (size_t at; (at = s.find("{host}")) != std::string::npos;)
    s.replace(at, 6, std::to_string(::getpid()));
  return s;
}

TEST_P(LandlockTest, WritesOnlyBeneathTheDirectory) {
  const WriteRow& row = GetParam();
  if (row.landlock && guardLandlockAbi() < row.abi)
    GTEST_SKIP() << "the guard uses no Landlock of ABI " << row.abi << " on this kernel";
  ScratchDir scratch;
  const std::string dir = scratch / "dir", outside = scratch / "outside";
  fs::create_directories(dir + "/sub");
  fs::create_directories(outside);
  writeFile(dir + "/victim", {'v'});
  writeFile(outside + "/victim", {'v'});
  RunOptions options;
  options.landlock = row.landlock;
  const GuardRun run = runGuarded({PROBE, row.call, expand(row.path, dir, outside)}, dir, options);
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(run.report.landlockAbi, row.landlock ? guardLandlockAbi() : 0);
  EXPECT_EQ(describeExit(run.report.status), row.ends) << run.err;
  // What was refused outside is untouched.
  if (row.ends != std::string("exit status 0") && std::string(row.path).find("{outside}") == 0) {
    EXPECT_EQ(readText(outside + "/victim"), "v");
  }
}
INSTANTIATE_TEST_SUITE_P(Writes, LandlockTest, ::testing::ValuesIn(WRITE_ROWS), RowName());

TEST(Landlock, TheReportedAbiIsTheKernelsFromTwoOn) {
  const long kernel = ::syscall(444, nullptr, 0, 1u);  // landlock_create_ruleset: the version
  std::printf("kernel Landlock ABI %ld, the guard's %d\n", kernel, guardLandlockAbi());
  EXPECT_EQ(guardLandlockAbi(), kernel >= 2 ? kernel : 0);
}

// ---- umask -------------------------------------------------------------------------------------

struct UmaskRow {
  const char* name;
  mode_t host;
  const char* program;  // the umask the program reports
};
const UmaskRow UMASK_ROWS[] = {
    {"NoneRaisedToGroupAndOthersWrite", 0, "0022"},
    {"GroupWriteRaised", 02, "0022"},
    {"StricterKept", 077, "0077"},
    {"OthersAllKept", 027, "0027"},
};
class UmaskTest : public ::testing::TestWithParam<UmaskRow> {};

TEST_P(UmaskTest, AtLeastGroupAndOthersWriteAreMasked) {
  ScratchDir scratch;
  const mode_t saved = ::umask(GetParam().host);
  const GuardRun run = runGuarded({PROBE, "umask"}, scratch.path());
  ::umask(saved);
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(run.err, std::string(GetParam().program) + "\n");
}
INSTANTIATE_TEST_SUITE_P(Masks, UmaskTest, ::testing::ValuesIn(UMASK_ROWS), RowName());

// ---- The environment ---------------------------------------------------------------------------

// What the host's environment holds while tar runs, and what would show that tar or gzip heeded
// it.
enum Judge {
  FILE_ON_DISK,        // DIR/top/a.yaml holds "a: 1\n" (not written to standard output)
  ONLY_FIRST_ARCHIVE,  // DIR/top/b.yaml, after an archive's end, is not unpacked
  NAME_STRIPPED,       // the absolute member is unpacked beneath DIR, not at its path
  NO_OUTPUT,           // tar and gzip said nothing
  NO_PROGRAM_OF_DIR,   // the tar and gzip in DIR (and DIR/bin) never ran
};

struct EnvRow {
  const char* name;
  const char* variable;
  const char* value;
  Judge judge;
};
const EnvRow ENV_ROWS[] = {
    {"TarOptionsToStdout", "TAR_OPTIONS", "--to-stdout", FILE_ON_DISK},
    {"TarOptionsIgnoreZeros", "TAR_OPTIONS", "--ignore-zeros", ONLY_FIRST_ARCHIVE},
    {"TarOptionsAbsoluteNames", "TAR_OPTIONS", "--absolute-names", NAME_STRIPPED},
    // tar warns of each attribute it cannot set.
    {"TarOptionsXattrs", "TAR_OPTIONS", "--xattrs", NO_OUTPUT},
    // gzip warns of the variable, and says how much it unpacked.
    {"GzipVerbose", "GZIP", "-v", NO_OUTPUT},
    {"PathWithTheWorkingDirectoryFirst", "PATH", ".:/usr/bin:/bin", NO_PROGRAM_OF_DIR},
    {"PathWithARelativeEntryInTheMiddle", "PATH", "/nonexistent:bin:/usr/bin:/bin",
     NO_PROGRAM_OF_DIR},
    {"PathEmptyEntryFirst", "PATH", ":/usr/bin:/bin", NO_PROGRAM_OF_DIR},
};
class EnvironmentTest : public ::testing::TestWithParam<EnvRow> {};

std::string absoluteMember(const std::string& scratch) { return scratch + "/outside/abs.yaml"; }

std::vector<uint8_t> archiveFor(Judge judge, const std::string& scratch) {
  using namespace rawtar;
  Bytes tar;
  switch (judge) {
    case ONLY_FIRST_ARCHIVE:
      tar = cat({tarOf({file("top/a.yaml", "a: 1\n")}), tarOf({file("top/b.yaml", "b: 2\n")})});
      break;
    case NAME_STRIPPED:
      tar = tarOf({file(absoluteMember(scratch), "abs: 1\n")});
      break;
    case NO_OUTPUT:
      tar = tarOf({pax('x', {{"SCHILY.xattr.user.ombrel", "1"}}), file("top/a.yaml", "a: 1\n")});
      break;
    default:
      tar = tarOf({file("top/a.yaml", "a: 1\n")});
  }
  return gzip(tar);
}

TEST_P(EnvironmentTest, NeitherTarNorGzipHeedsIt) {
  const EnvRow& row = GetParam();
  ScratchDir scratch;
  const std::string dir = scratch / "dir";
  fs::create_directories(scratch / "outside");
  fs::create_directories(dir);
  // Programs in the unpacking directory that a relative entry of PATH would find first.
  const std::string ran = scratch / "ran";
  for (const std::string& bin : {dir, dir + "/bin"})
    for (const char* name : {"tar", "gzip"})
      fakeProgram(bin, "echo " + std::string(name) + " >> '" + ran + "'; exit 7", name);
  const std::string archive = scratch / "archive.tar.gz";
  writeFile(archive, archiveFor(row.judge, scratch.path()));
  // Landlock left out: the environment alone keeps tar beneath DIR.
  RunOptions options;
  options.archive = archive;
  options.landlock = false;
  GuardRun run;
  {
    EnvGuard set(row.variable, row.value);
    run =
        runGuarded({"tar", "-zxf", "-", "--no-same-owner", "--no-same-permissions"}, dir, options);
  }
  ASSERT_EQ(run.errorText, "");
  std::printf("%s=%s: %s; tar said: %s\n", row.variable, row.value,
              describeExit(run.report.status).c_str(), run.err.c_str());
  EXPECT_EQ(describeExit(run.report.status), "exit status 0");
  EXPECT_EQ(textOrEmpty(ran), "");
  switch (row.judge) {
    case FILE_ON_DISK:
    case NO_PROGRAM_OF_DIR:
      EXPECT_EQ(textOrEmpty(dir + "/top/a.yaml"), "a: 1\n");
      break;
    case ONLY_FIRST_ARCHIVE:
      EXPECT_EQ(textOrEmpty(dir + "/top/a.yaml"), "a: 1\n");
      EXPECT_FALSE(fs::exists(dir + "/top/b.yaml"));
      break;
    case NAME_STRIPPED:
      EXPECT_FALSE(fs::exists(absoluteMember(scratch.path())));
      EXPECT_EQ(textOrEmpty(dir + absoluteMember(scratch.path())), "abs: 1\n");
      break;
    case NO_OUTPUT:
      EXPECT_EQ(textOrEmpty(dir + "/top/a.yaml"), "a: 1\n");
      EXPECT_EQ(run.err, "");
      break;
  }
}
INSTANTIATE_TEST_SUITE_P(Variables, EnvironmentTest, ::testing::ValuesIn(ENV_ROWS), RowName());

// The environment itself, as a program in tar's place sees it. (LD_PRELOAD and LD_AUDIT would
// load into the guard itself first, as into any child of the host's; their names are judged
// below.)
TEST(Environment, SteeringVariablesAreRemovedAndTheRestKept) {
  const char* const removed[] = {"TAR_OPTIONS",
                                 "TAPE",
                                 "GZIP",
                                 "GZIP_OPT",
                                 "POSIXLY_CORRECT",
                                 "LD_LIBRARY_PATH",
                                 "LD_BIND_NOW",
                                 "GCONV_PATH",
                                 "LC_MESSAGES",
                                 "LANG",
                                 "LANGUAGE",
                                 "TAR_LONGLINK_100",
                                 "SIMPLE_BACKUP_SUFFIX",
                                 "VERSION_CONTROL",
                                 "TMPDIR",
                                 "NLSPATH",
                                 "LOCPATH"};
  std::vector<std::unique_ptr<EnvGuard>> set;
  for (const char* name : removed) set.emplace_back(new EnvGuard(name, "x"));
  set.emplace_back(new EnvGuard("OMBREL_KEPT", "kept value"));
  set.emplace_back(new EnvGuard("LC_ALL", "de_DE.UTF-8"));
  set.emplace_back(new EnvGuard("PATH", "relative:/usr/bin::/bin:"));
  ScratchDir scratch;
  const GuardRun run = runGuarded({PROBE, "environment"}, scratch.path());
  set.clear();
  ASSERT_EQ(run.errorText, "");

  std::vector<std::string> lines;
  std::istringstream text(run.err);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const char* name : removed)
    EXPECT_FALSE(has(std::string(name) + "=x")) << name << " reached the program";
  EXPECT_TRUE(has("OMBREL_KEPT=kept value"));
  EXPECT_TRUE(has("LC_ALL=C"));
  EXPECT_TRUE(has("PATH=/usr/bin:/bin"));
  size_t paths = 0;
  for (const std::string& line : lines) paths += line.compare(0, 5, "PATH=") == 0;
  EXPECT_EQ(paths, 1u);
}

struct NameRow {
  const char* name;
  const char* variable;
  bool removed;
};
const NameRow NAME_ROWS[] = {
    {"TarOptions", "TAR_OPTIONS", true},
    {"TarsOwnPrefix", "TAR_LONGLINK_100", true},
    {"NotTarsPrefix", "TARGET", false},
    {"Gzip", "GZIP", true},
    {"GzipLookalike", "GZIPPED", false},
    {"GzipHardware", "DFLTCC_LEVEL_MASK", true},
    {"LoaderPreload", "LD_PRELOAD", true},
    {"LoaderAudit", "LD_AUDIT", true},
    {"LinkerFlagsAreNoLoaderVariable", "LDFLAGS", false},
    {"Tunables", "GLIBC_TUNABLES", true},
    {"Allocator", "MALLOC_ARENA_MAX", true},
    {"LocaleCategory", "LC_CTYPE", true},
    {"LocaleAll", "LC_ALL", true},  // set anew to C
    {"Path", "PATH", true},         // set anew to its absolute entries
    {"Home", "HOME", false},
    {"TimeZone", "TZ", false},
};
class TarEnvironmentNameTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(TarEnvironmentNameTest, IsRemovedOnlyWhenItSteersTarGzipOrTheLoader) {
  EXPECT_EQ(ombrel::guard::removedFromTarEnvironment(GetParam().variable), GetParam().removed);
}
INSTANTIATE_TEST_SUITE_P(Names, TarEnvironmentNameTest, ::testing::ValuesIn(NAME_ROWS), RowName());

TEST(Environment, NoAbsoluteEntryLeavesTheDefaultPath) {
  ScratchDir scratch;
  for (const char* path : {"", ".", "bin:.."}) {
    EnvGuard set("PATH", path);
    const GuardRun run = runGuarded({PROBE, "environment"}, scratch.path());
    EXPECT_NE(run.err.find("\nPATH=/usr/bin:/bin\n"), std::string::npos) << path;
  }
  EnvGuard unset("PATH", "", true);
  const GuardRun run = runGuarded({PROBE, "environment"}, scratch.path());
  EXPECT_NE(run.err.find("\nPATH=/usr/bin:/bin\n"), std::string::npos) << "PATH unset";
}

}  // namespace
}  // namespace ombrel_test
