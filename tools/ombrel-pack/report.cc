#include "tools/ombrel-pack/report.h"

#include <cstdio>
#include <utility>

#include "tools/ombrel-pack/options.h"

namespace ombrel_pack {

namespace {

FILE* reportStream = stdout;
thread_local ReportSink sink;

}  // namespace

void reportToStandardError() { reportStream = stderr; }

void setReportSink(ReportSink s) { sink = std::move(s); }

void report(const std::string& line) {
  if (sink) return sink(false, line);
  std::fprintf(reportStream, "%s\n", line.c_str());
}

void warn(const std::string& text) {
  if (sink) return sink(true, text);
  std::fflush(reportStream);
  std::fprintf(stderr, "%s: warning: %s\n", PROGRAM, text.c_str());
}

}  // namespace ombrel_pack
