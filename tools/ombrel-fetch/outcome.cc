/*
 * Turns the outcome of a board's fetch into text for a script or a person, and the statuses of a
 * rack into one. The JSON line gives null for what the outcome's flags or empty strings mark as
 * unknown, while the summary line pads its columns so that a rack's lines match.
 */
#include "tools/ombrel-fetch/outcome.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "archive/shown_text.h"
#include "tools/common/command_line.h"
#include "tools/ombrel-fetch/options.h"

namespace ombrel_fetch {
namespace {

using Json = nlohmann::ordered_json;

// The widest dotted IPv4 address, "255.255.255.255".
const size_t ADDRESS_WIDTH = 15;

// Counts bytes, as the rack does when it measures the escaped names; longer text is kept whole and
// shifts the rest of its line.
std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string jsonLine(const BoardNames& names, const Outcome& outcome) {
  // ordered_json keeps members in the order they are first assigned, so moving an assignment below
  // changes the output.
  Json line;
  line["board"] = names.board;
  line["address"] = names.address.empty() ? Json() : Json(names.address);
  line["dir"] = names.dir;
  line["exit"] = outcome.status;
  line["message"] = outcome.message;
  line["bytes"] = outcome.archiveRead ? Json(outcome.bytes) : Json();
  line["start"] = outcome.startKnown ? Json(outcome.start) : Json();
  line["end"] = outcome.endKnown ? Json(outcome.end) : Json();
  line["sha256"] = outcome.sha256.empty() ? Json() : Json(outcome.sha256);
  line["placed"] = outcome.changesKnown ? Json(outcome.placed) : Json();
  line["removed"] = outcome.changesKnown ? Json(outcome.removed) : Json();
  // Milliseconds are all a fetch's time says.
  line["seconds"] = std::round(outcome.seconds * 1000) / 1000;
  // The default error handler would throw on invalid UTF-8 instead of giving a line.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool isUtf8(const std::string& text) {
  try {
    Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::string summaryLine(const BoardNames& names, const Outcome& outcome, size_t nameWidth) {
  // The names come from the inventory, the message from what the board sent: shown escaped.
  return padded(ombrel::text::shown(names.board), nameWidth) + "  " +
         padded(ombrel::text::shown(names.address), ADDRESS_WIDTH) + "  " +
         std::to_string(outcome.status) + "  " + ombrel::text::withoutControls(outcome.message);
}

int rackStatus(const std::vector<int>& statuses) {
  // Ordered by urgency, not by number: statuses 0, 3 and 1 give 1. An empty list gives FETCHED.
  for (const int first : {HOST_PROBLEM, BOARD_FAILED, NO_ARCHIVE})
    if (std::find(statuses.begin(), statuses.end(), first) != statuses.end()) return first;
  return FETCHED;
}

}  // namespace ombrel_fetch
