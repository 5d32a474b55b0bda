#include "failure.h"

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

}  // namespace core
}  // namespace ombrel
