// The environment tar runs in, made from the guard's own (which is the host's): nothing in it
// may change what tar or the gzip it starts read or make, its diagnostics are in the C locale so
// that the guard can read them, and programs are found on absolute directories only.
#ifndef OMBREL_GUARD_TAR_ENVIRONMENT_H
#define OMBREL_GUARD_TAR_ENVIRONMENT_H

#include <string>
#include <vector>

namespace ombrel {
namespace guard {

// The search path tar gets: the absolute entries of `hostPath` in their order ("/usr/bin:/bin"
// when there is none, or `hostPath` is null).
std::string searchPath(const char* hostPath);

// `host` (NAME=VALUE entries) without the variables that steer tar, gzip or the loader, with
// LC_ALL=C and PATH=`path`.
std::vector<std::string> tarEnvironment(const char* const* host, const std::string& path);

// Whether tar and gzip are kept from seeing the variable `name`.
bool removedFromTarEnvironment(const std::string& name);

// The file `name` runs as: a name with a slash must be absolute and is taken as it is; any
// other is the first executable regular file of that name in the directories of `path`. Empty,
// with `*error` set to the errno an exec would give, when there is none.
std::string findProgram(const std::string& name, const std::string& path, int* error);

}  // namespace guard
}  // namespace ombrel

#endif  // OMBREL_GUARD_TAR_ENVIRONMENT_H
