/*
 * Words findings for the user, and sorts errors by one shared list of host errors, looked up by
 * number or by the system's text for it.
 */
#include "tools/ombrel-fetch/messages.h"

#include <errno.h>

#include <cstring>

#include "core/descriptor.h"
#include "tools/common/command_line.h"

namespace ombrel_fetch {
namespace {

const int HOST_ERRORS[] = {ENOSPC, EDQUOT, EFBIG, EROFS, EIO, ENOMEM, EMFILE, ENFILE};

}  // namespace

std::string firstWordMeaning(uint32_t word) {
  const std::string shown = "the first word is " + ombrel::tool::hex32(word);
  if (word == 0xFFFFFFFFu) return shown + ", erased";
  if (word == 0) return shown + ", zero";
  // Holds only if the caller has already found no magic; the word itself is not tested here.
  return shown + ", which does not begin with the gzip magic 1F 8B";
}

std::string promSpan(uint32_t start, uint32_t end) {
  // `end` is the first address after the archive: 0x100 to 0x180 is 128 bytes. It must not lie
  // below `start`, or the unsigned difference wraps.
  return "the archive in the PROM from " + ombrel::tool::hex32(start) + " to " +
         ombrel::tool::hex32(end) + " (" + std::to_string(end - start) + " bytes)";
}

std::string refusalText(const ombrel::archive::Refusal& refusal) {
  return ombrel::archive::describeRefusal(refusal);
}

bool isHostError(int error) {
  for (const int host : HOST_ERRORS)
    if (error == host) return true;
  return false;
}

std::string hostErrorNamedBy(const std::string& tarDiagnostic) {
  for (const int host : HOST_ERRORS) {
    const std::string text = ombrel::core::systemMessage(host);
    // The ": " ties the match to the place where tar puts the reason.
    if (tarDiagnostic.find(": " + text) != std::string::npos) return text;
  }
  return "";
}

}  // namespace ombrel_fetch
