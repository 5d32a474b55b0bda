/*
 * Lines go out through one shared stream pointer, so switching it affects only what is reported
 * afterwards.
 */
#include "report.h"

#include <cstdio>

#include "options.h"

namespace ombrel_pack {

namespace {

FILE* reportStream = stdout;

}  // namespace

void reportToStandardError() { reportStream = stderr; }

void report(const std::string& line) { std::fprintf(reportStream, "%s\n", line.c_str()); }

void warn(const std::string& text) {
  // Standard output may be buffered; without the flush, a warning could overtake earlier lines.
  std::fflush(reportStream);
  std::fprintf(stderr, "%s: warning: %s\n", PROGRAM, text.c_str());
}

}  // namespace ombrel_pack
