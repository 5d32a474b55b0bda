// Runs a program as on a kernel without Landlock: a seccomp filter makes the landlock_* system
// calls fail with ENOSYS, for this process and all it starts, and the arguments are exec'ed.
// With --old-kernel, as on a kernel before 5.3: openat2, close_range, clone3, pidfd_open,
// pidfd_send_signal and listxattrat (6.13) fail with ENOSYS too, so that every fallback for
// them runs.
//   ombrel-without-landlock [--old-kernel] PROGRAM [ARGUMENT...]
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
#include <iterator>
#include <vector>

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif
#ifndef __NR_pidfd_send_signal
#define __NR_pidfd_send_signal 424
#endif
#ifndef __NR_pidfd_open
#define __NR_pidfd_open 434
#endif
#ifndef __NR_clone3
#define __NR_clone3 435
#endif
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef __NR_openat2
#define __NR_openat2 437
#endif
#ifndef __NR_listxattrat
#define __NR_listxattrat 465
#endif

int main(int argc, char** argv) {
  const bool oldKernel = argc > 1 && std::strcmp(argv[1], "--old-kernel") == 0;
  const int program = oldKernel ? 2 : 1;
  if (argc <= program) {
    std::fprintf(stderr, "usage: %s [--old-kernel] PROGRAM [ARGUMENT...]\n", argv[0]);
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
  // These calls are numbered alike on every architecture that has them. Each test jumps to the
  // last instruction, ENOSYS, when its call matches.
  const uint32_t landlock[] = {__NR_landlock_create_ruleset, __NR_landlock_add_rule,
                               __NR_landlock_restrict_self};
  const uint32_t newer[] = {__NR_openat2,    __NR_close_range,       __NR_clone3,
                            __NR_pidfd_open, __NR_pidfd_send_signal, __NR_listxattrat};
  std::vector<uint32_t> hidden(std::begin(landlock), std::end(landlock));
  if (oldKernel) hidden.insert(hidden.end(), std::begin(newer), std::end(newer));
  std::vector<sock_filter> code = {ld(offsetof(struct seccomp_data, nr))};
  for (size_t i = 0; i < hidden.size(); ++i)
    code.push_back(jeq(hidden[i], static_cast<uint8_t>(hidden.size() - i)));
  code.push_back(ret(SECCOMP_RET_ALLOW));
  code.push_back(ret(SECCOMP_RET_ERRNO | ENOSYS));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::fprintf(stderr, "%s: cannot install the filter: %s\n", argv[0], std::strerror(errno));
    return 2;
  }
  ::execvp(argv[program], argv + program);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[program], std::strerror(errno));
  return 127;
}
