// What tar writes, passed on to where its diagnostics go as it comes, in time linear in its
// length whatever the length of its lines. Of each line only a bounded prefix is kept, to find
// the first diagnostic of tar's that names a member: "tar: <member>: Cannot ...".
#ifndef OMBREL_GUARD_OUTPUT_FORWARDER_H
#define OMBREL_GUARD_OUTPUT_FORWARDER_H

#include <stddef.h>

#include <string>

namespace ombrel {
namespace guard {

// The longest line prefix judged: a name of PATH_MAX bytes, every byte of it written by tar as
// an escape \ooo, and the rest of the line fit in it. A longer line is passed on but not judged.
const size_t JUDGED_LINE_BYTES = 32 * 1024;

class OutputForwarder {
 public:
  // Passes the output on to `toFd`.
  explicit OutputForwarder(int toFd) : toFd_(toFd) {}

  // Passes `bytes` on and judges the lines they end. After a write to `toFd` failed, nothing
  // more is passed on; the lines are still judged.
  void take(const char* bytes, size_t count);
  // Judges a last line without a newline.
  void finish();

  // The first "tar: <member>: Cannot ..." line without "tar: "; empty when none came.
  const std::string& firstMemberError() const { return firstMemberError_; }

 private:
  void passOn(const char* bytes, size_t count);
  void judgeLine();

  int toFd_;
  bool forwarding_ = true;
  std::string line_;  // the current line's prefix, up to JUDGED_LINE_BYTES
  bool lineTooLong_ = false;
  std::string firstMemberError_;
};

}  // namespace guard
}  // namespace ombrel

#endif  // OMBREL_GUARD_OUTPUT_FORWARDER_H
