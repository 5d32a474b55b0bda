// Runs a program as on a kernel without Landlock: a seccomp filter makes the landlock_* system
// calls fail with ENOSYS, for this process and all it starts, and the arguments are exec'ed.
//   ombrel-without-landlock PROGRAM [ARGUMENT...]
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  const auto ld = [](uint32_t k) {
    return sock_filter{static_cast<uint16_t>(BPF_LD | BPF_W | BPF_ABS), 0, 0, k};
  };
  const auto jeq = [](uint32_t k, uint8_t jt) {
    return sock_filter{static_cast<uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), jt, 0, k};
  };
  const auto ret = [](uint32_t k) {
    return sock_filter{static_cast<uint16_t>(BPF_RET | BPF_K), 0, 0, k};
  };
  // The three calls are numbered alike on every architecture that has them.
  sock_filter code[] = {
      ld(offsetof(struct seccomp_data, nr)),
      jeq(__NR_landlock_create_ruleset, 3),
      jeq(__NR_landlock_add_rule, 2),
      jeq(__NR_landlock_restrict_self, 1),
      ret(SECCOMP_RET_ALLOW),
      ret(SECCOMP_RET_ERRNO | ENOSYS),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::fprintf(stderr, "%s: cannot install the filter: %s\n", argv[0], std::strerror(errno));
    return 2;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return 127;
}
