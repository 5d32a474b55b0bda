/*
 * Packs what went wrong into a Failure and throws it inside a CoreError, so control never comes
 * back to the caller.
 */
#include "core/failure.h"

#include <utility>

namespace ombrel {
namespace core {

void fail(FailureKind kind, const std::string& reason, int error, const std::string& member) {
  Failure f;
  f.kind = kind;
  f.reason = reason;
  f.error = error;
  f.member = member;
  throw CoreError(std::move(f));
}

void refuse(FailureKind kind, const archive::Refusal& refusal) {
  Failure f;
  f.kind = kind;
  f.reason = archive::describeRefusal(refusal);
  f.error = refusal.error;
  f.member = refusal.member;
  // Kept whole beside its wording, so that a catcher can read the cause.
  f.refusal = refusal;
  throw CoreError(std::move(f));
}

}  // namespace core
}  // namespace ombrel
