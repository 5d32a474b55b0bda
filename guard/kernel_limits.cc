#include "guard/kernel_limits.h"

#include <errno.h>
#include <fcntl.h>
#include <seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include "core/descriptor.h"

namespace ombrel {
namespace guard {
namespace {

// ---- Landlock ---------------------------------------------------------------------------------
//
// The system's headers may be older than the kernel: the interface is declared here, as the
// kernel defines it. New system calls have one number on every architecture.

const long NR_LANDLOCK_CREATE_RULESET = 444;
const long NR_LANDLOCK_ADD_RULE = 445;
const long NR_LANDLOCK_RESTRICT_SELF = 446;
const uint32_t CREATE_RULESET_VERSION = 1u << 0;
const int RULE_PATH_BENEATH = 1;

const uint64_t FS_EXECUTE = 1ull << 0;
const uint64_t FS_WRITE_FILE = 1ull << 1;
const uint64_t FS_READ_FILE = 1ull << 2;
const uint64_t FS_READ_DIR = 1ull << 3;
const uint64_t FS_REMOVE_DIR = 1ull << 4;
const uint64_t FS_REMOVE_FILE = 1ull << 5;
const uint64_t FS_MAKE_CHAR = 1ull << 6;
const uint64_t FS_MAKE_DIR = 1ull << 7;
const uint64_t FS_MAKE_REG = 1ull << 8;
const uint64_t FS_MAKE_SOCK = 1ull << 9;
const uint64_t FS_MAKE_FIFO = 1ull << 10;
const uint64_t FS_MAKE_BLOCK = 1ull << 11;
const uint64_t FS_MAKE_SYM = 1ull << 12;
const uint64_t FS_REFER = 1ull << 13;      // ABI 2
const uint64_t FS_TRUNCATE = 1ull << 14;   // ABI 3
const uint64_t FS_IOCTL_DEV = 1ull << 15;  // ABI 5
// Reading and executing, allowed everywhere.
const uint64_t FS_READ_RIGHTS = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;

const uint64_t NET_BIND_TCP = 1ull << 0;     // ABI 4
const uint64_t NET_CONNECT_TCP = 1ull << 1;  // ABI 4

const uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ull << 0;  // ABI 6
const uint64_t SCOPE_SIGNAL = 1ull << 1;                // ABI 6

// As the kernel has it; an older kernel is given only the fields its ABI knows.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;  // ABI 4
  uint64_t scoped;            // ABI 6
};

size_t rulesetAttrSize(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handledAccessNet);
}

struct PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
} __attribute__((packed));

// Every right on the file system that the ABI knows (up to ABI 6; later ABIs add none).
uint64_t fileSystemRights(int abi) {
  uint64_t rights = FS_READ_RIGHTS | FS_WRITE_FILE | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_CHAR |
                    FS_MAKE_DIR | FS_MAKE_REG | FS_MAKE_SOCK | FS_MAKE_FIFO | FS_MAKE_BLOCK |
                    FS_MAKE_SYM;
  if (abi >= 2) rights |= FS_REFER;
  if (abi >= 3) rights |= FS_TRUNCATE;
  if (abi >= 5) rights |= FS_IOCTL_DEV;
  return rights;
}

bool allowBeneath(int ruleset, int at, uint64_t rights) {
  PathBeneathAttr rule{rights, at};
  return ::syscall(NR_LANDLOCK_ADD_RULE, ruleset, RULE_PATH_BENEATH, &rule, 0) == 0;
}

// ---- seccomp ----------------------------------------------------------------------------------

// The extended-attribute calls of newer kernels than libseccomp may know, by their numbers.
struct NumberedCall {
  const char* name;
  int number;
};
const NumberedCall XATTR_CALLS[] = {
    {"setxattr", -1},    {"lsetxattr", -1},   {"fsetxattr", -1},    {"getxattr", -1},
    {"lgetxattr", -1},   {"fgetxattr", -1},   {"listxattr", -1},    {"llistxattr", -1},
    {"flistxattr", -1},  {"removexattr", -1}, {"lremovexattr", -1}, {"fremovexattr", -1},
    {"setxattrat", 463}, {"getxattrat", 464}, {"listxattrat", 465}, {"removexattrat", 466},
};

// The number of the call `name` on this architecture, `fallback` when libseccomp does not know
// it, and -1 when the architecture has no such call (mknod on AArch64).
int callNumber(const char* name, int fallback) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return fallback;
  return nr < 0 ? -1 : nr;
}

const uint32_t RENAME_WHITEOUT_FLAG = 1u << 2;

int buildAndLoad(scmp_filter_ctx ctx) {
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  // mknod(path, mode, dev) and mknodat(dirfd, path, mode, dev): every file type but a regular
  // file (S_IFREG, or no type at all) is refused.
  const struct {
    const char* name;
    unsigned modeArg;
  } mknods[] = {{"mknod", 1}, {"mknodat", 2}};
  for (const auto& call : mknods) {
    const int nr = callNumber(call.name, -1);
    if (nr < 0) continue;
    for (unsigned type = 1; type < 16 && rc == 0; ++type) {
      const scmp_datum_t format = static_cast<scmp_datum_t>(type) << 12;
      if (format == S_IFREG) continue;
      const scmp_arg_cmp mode = {call.modeArg, SCMP_CMP_MASKED_EQ, S_IFMT, format};
      rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), nr, 1, &mode);
    }
  }
  // renameat2(olddirfd, oldpath, newdirfd, newpath, flags): a whiteout is a character device.
  const int renameat2 = callNumber("renameat2", -1);
  const scmp_arg_cmp whiteout = {4, SCMP_CMP_MASKED_EQ, RENAME_WHITEOUT_FLAG, RENAME_WHITEOUT_FLAG};
  if (rc == 0 && renameat2 >= 0)
    rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), renameat2, 1, &whiteout);
  // Extended attributes carry file capabilities, security labels and ACLs: an archive sets
  // none, and tar sees a file system without them.
  for (const NumberedCall& call : XATTR_CALLS) {
    const int nr = callNumber(call.name, call.number);
    if (rc == 0 && nr >= 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOTSUP), nr, 0);
  }
  // tar and gzip make no sockets: a socket would reach the network or another process's
  // listening socket (an abstract one, which no file permission guards). Pipes are made with
  // pipe(), which stays.
  for (const char* name : {"socket", "socketpair"}) {
    const int nr = callNumber(name, -1);
    if (rc == 0 && nr >= 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), nr, 0);
  }
  if (rc == 0) rc = seccomp_load(ctx);
  return rc;
}

}  // namespace

int landlockAbi() {
  const long abi = ::syscall(NR_LANDLOCK_CREATE_RULESET, nullptr, 0, CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool landlockUsable(int abi) { return abi >= 2; }

bool denyNewPrivileges() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }

int restrictWrites(int abi, int directoryFd) {
  // Every right the ABI offers is handled, so that none is left allowed everywhere by being
  // unknown: on the file system, TCP's bind and connect (no rule allows either), and the scopes
  // (no signal to a process outside, no abstract UNIX socket outside).
  RulesetAttr attr{fileSystemRights(abi), 0, 0};
  if (abi >= 4) attr.handledAccessNet = NET_BIND_TCP | NET_CONNECT_TCP;
  if (abi >= 6) attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
  const core::Descriptor ruleset(
      static_cast<int>(::syscall(NR_LANDLOCK_CREATE_RULESET, &attr, rulesetAttrSize(abi), 0)));
  if (!ruleset.valid()) return errno;
  // Reading and executing stay unrestricted: tar and gzip are found on PATH, read the archive
  // and their libraries; everything beneath the unpacking directory is allowed.
  const core::Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid() || !allowBeneath(ruleset.get(), root.get(), FS_READ_RIGHTS)) return errno;
  if (!allowBeneath(ruleset.get(), directoryFd, attr.handledAccessFs)) return errno;
  // Where a program sends what it does not keep; opening it with O_TRUNC truncates. Missing in
  // some chroots: then it is not writable either.
  const core::Descriptor devNull(::open("/dev/null", O_PATH | O_CLOEXEC));
  if (devNull.valid() && !allowBeneath(ruleset.get(), devNull.get(),
                                       FS_READ_FILE | FS_WRITE_FILE | (abi >= 3 ? FS_TRUNCATE : 0)))
    return errno;
  if (::syscall(NR_LANDLOCK_RESTRICT_SELF, ruleset.get(), 0) != 0) return errno;
  return 0;
}

int installSyscallFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return ENOMEM;
  const int rc = buildAndLoad(ctx);
  seccomp_release(ctx);
  return rc < 0 ? -rc : rc;
}

}  // namespace guard
}  // namespace ombrel
