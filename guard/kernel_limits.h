// The limits the guard puts on itself before it starts tar, which tar and everything it starts
// inherit and cannot undo:
//   - no_new_privs;
//   - Landlock, where the kernel offers ABI 2 or later, with every right its ABI offers handled:
//     creating, writing, renaming, removing, truncating, device ioctls and the like only
//     beneath the unpacking directory (and writing /dev/null); reading and executing stay
//     unrestricted; from ABI 4, no TCP bind or connect; from ABI 6, no signal to a process
//     outside the guard's own and no abstract UNIX socket outside. ABI 1 lacks the right to link
//     or rename across directories, without which tar's hard links would fail: there Landlock
//     is left out;
//   - a seccomp filter: mknod/mknodat of anything but a regular file and a rename that would
//     leave a whiteout device fail with EPERM, every extended-attribute call fails with ENOTSUP,
//     socket() and socketpair() fail with EACCES, and a system call of a foreign ABI (i386 or x32
//     on x86-64, AArch32 on AArch64) ends the process.
#ifndef OMBREL_GUARD_KERNEL_LIMITS_H
#define OMBREL_GUARD_KERNEL_LIMITS_H

namespace ombrel {
namespace guard {

// The Landlock ABI the kernel offers; 0 when it has none (too old, not enabled, or a filter of
// this process makes the calls fail).
int landlockAbi();

// Whether Landlock is used at `abi`.
bool landlockUsable(int abi);

// Sets no_new_privs; false with errno set when it cannot.
bool denyNewPrivileges();

// Limits writes to beneath the directory open on `directoryFd` and to /dev/null, with every
// right of `abi` (landlockUsable) handled. Returns 0, or the errno of the call that failed.
int restrictWrites(int abi, int directoryFd);

// Installs the system call filter. Returns 0, or the errno of the failure.
int installSyscallFilter();

}  // namespace guard
}  // namespace ombrel

#endif  // OMBREL_GUARD_KERNEL_LIMITS_H
