#include "guard/tar_environment.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace ombrel {
namespace guard {
namespace {

// What GNU tar 1.34 and gzip 1.12 read from the environment (their manuals, and the names in
// their binaries), beyond what they only print or pass on.
const char* const STEERING[] = {
    "TAR_OPTIONS",              // options taken before the command line's (--absolute-names, ...)
    "TAPE",                     // the archive when there is no -f
    "POSIXLY_CORRECT",          // tar's defaults and option parsing, getopt's in both
    "SIMPLE_BACKUP_SUFFIX",     // names of the backups tar makes
    "VERSION_CONTROL",          // whether and how tar makes backups
    "TMPDIR",                   // where temporary files go
    "SHELL",                    // the shell of --to-command, --info-script and checkpoint actions
    "RSH",                      // the remote shell for an archive on host:file
    "BLOCK_SIZE", "BLOCKSIZE",  // the units of tar's totals
    "PRISTINE_TAR_COMPAT",
    "GZIP",      // gzip's default options
    "GZIP_OPT",  // the same for other gzip implementations
    // The locale: LC_ALL=C replaces it, and LANGUAGE could still pick the messages' language.
    "LANG", "LANGUAGE",
    // What the C library and the loader read to load other code or data: the variables ld.so(8)
    // drops in secure-execution mode.
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES", "LOCALDOMAIN", "LOCPATH",
    "NIS_PATH", "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS", "TZDIR"};

const char* const STEERING_PREFIXES[] = {
    "TAR_",     // tar's own (TAR_LONGLINK_100, ...) and those it sets for the programs it starts
    "DFLTCC",   // gzip's hardware deflate settings (IBM Z)
    "LC_",      // the locale categories; LC_ALL is set anew
    "LD_",      // the loader: LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...
    "MALLOC_",  // the C library's allocator (MALLOC_TRACE writes a file)
};

const char* const DEFAULT_PATH = "/usr/bin:/bin";

}  // namespace

bool removedFromTarEnvironment(const std::string& name) {
  for (const char* steering : STEERING)
    if (name == steering) return true;
  for (const char* prefix : STEERING_PREFIXES)
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return name == "PATH";  // replaced by the search path
}

std::string searchPath(const char* hostPath) {
  std::string path;
  if (hostPath) {
    const std::string all = hostPath;
    for (size_t at = 0; at <= all.size();) {
      size_t colon = all.find(':', at);
      if (colon == std::string::npos) colon = all.size();
      // An empty entry or a relative one would be looked up in the unpacking directory.
      if (colon > at && all[at] == '/') {
        if (!path.empty()) path += ':';
        path.append(all, at, colon - at);
      }
      at = colon + 1;
    }
  }
  return path.empty() ? DEFAULT_PATH : path;
}

std::vector<std::string> tarEnvironment(const char* const* host, const std::string& path) {
  std::vector<std::string> env;
  for (const char* const* entry = host; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (!equals || equals == *entry) continue;
    if (removedFromTarEnvironment(std::string(*entry, equals))) continue;
    env.emplace_back(*entry);
  }
  env.push_back("LC_ALL=C");
  env.push_back("PATH=" + path);
  return env;
}

std::string findProgram(const std::string& name, const std::string& path, int* error) {
  if (name.empty()) {
    *error = ENOENT;
    return "";
  }
  if (name.find('/') != std::string::npos) {
    *error = name[0] == '/' ? 0 : ENOENT;
    return name[0] == '/' ? name : "";
  }
  *error = ENOENT;
  for (size_t at = 0; at <= path.size();) {
    size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    const std::string candidate = path.substr(at, colon - at) + "/" + name;
    at = colon + 1;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      *error = 0;
      return candidate;
    }
    *error = EACCES;  // as exec says when the only one found cannot be run
  }
  return "";
}

}  // namespace guard
}  // namespace ombrel
