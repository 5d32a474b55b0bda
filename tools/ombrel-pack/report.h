// Where ombrel-pack says what it did: one line at a time on standard output, or on standard
// error when the image itself goes to standard output. Warnings go to standard error, after
// every line said before them.
#ifndef OMBREL_PACK_REPORT_H
#define OMBREL_PACK_REPORT_H

#include <functional>
#include <string>

namespace ombrel_pack {

// From now on the report goes to standard error.
void reportToStandardError();

// One line of the report ("layout: ...", "wrote ...").
void report(const std::string& line);

// "ombrel-pack: warning: TEXT" on standard error.
void warn(const std::string& text);

// For a program that embeds the packer: the report's lines and the warnings (without the
// program's name) of the calling thread go to `sink` instead of the streams, until it is set
// empty again.
using ReportSink = std::function<void(bool warning, const std::string& line)>;
void setReportSink(ReportSink sink);

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_REPORT_H
