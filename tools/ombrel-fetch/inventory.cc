/*
 * Turns the text of a rack's list into boards in two passes: the first judges every line by its
 * text alone and stops at the first fault, the second looks the addresses up. So a typing error on
 * the last line is found before any host name goes to the resolver. Each board carries its line
 * number from the first pass, which lets the second name the line too. Of the look-up's failures,
 * only one with BOARD_FAILED lets the run go on, kept in the board itself.
 */
#include "tools/ombrel-fetch/inventory.h"

#include <limits.h>

#include <algorithm>
#include <map>

#include "archive/shown_text.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"
#include "tools/ombrel-fetch/options.h"
#include "tools/ombrel-fetch/outcome.h"

namespace ombrel_fetch {
namespace {

using ombrel::tool::Failure;
using ombrel::tool::UsageError;

// The names and addresses a line gives are the inventory's text: no raw control character of
// theirs gets through to the terminal.
Failure atLine(const std::string& shown, size_t line, const std::string& why) {
  return Failure(shown + ":" + std::to_string(line) + ": " + ombrel::text::withoutControls(why),
                 BAD_COMMAND_LINE);
}

// Why `name` is no plain directory name below DIR ("" when it is one).
std::string notADirectoryName(const std::string& name) {
  // A field is never empty, so an empty name needs no test here.
  if (name == "." || name == "..") return "'" + name + "' names no directory of its own below DIR";
  if (name.find('/') != std::string::npos)
    return "'" + name + "' holds a '/': NAME is one directory below DIR";
  // The unsigned type matters: where char is signed, the bytes of a UTF-8 letter are negative and
  // would pass for control characters.
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return "the name holds a control character";
  if (!isUtf8(name)) return "the name is no valid UTF-8";
  // Bytes are counted, not letters: an accented letter of two bytes counts twice.
  if (name.size() > NAME_MAX)
    return "the name is longer than " + std::to_string(NAME_MAX) + " bytes";
  return "";
}

// The fields of a line: separated by spaces and tabs, up to a '#'.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  // Without a '#', find gives npos and substr takes the whole line. The '#' needs no space before
  // it: "a b#c" gives the fields "a" and "b", so neither a name nor an address can hold one.
  const std::string text = line.substr(0, line.find('#'));
  for (size_t at = 0;;) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    // The last field may run to the end of the text, where the search gives npos; the minimum
    // turns that into a usable end.
    const size_t end = std::min(text.find_first_of(" \t", at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

}  // namespace

std::vector<RackBoard> parseInventory(const std::string& text, const std::string& shown) {
  std::vector<RackBoard> boards;
  // An index rather than a pointer, because `boards` grows while it is read and may move its
  // elements.
  std::map<std::string, size_t> byName;  // the index in `boards`
  size_t lineNumber = 0;
  for (size_t from = 0; from < text.size();) {
    // A last line without a line end counts too: in "a 1\nb 2" the second search gives npos, `end`
    // becomes 7, and `from` becomes 8, past the size, which ends the loop.
    const size_t end = std::min(text.find('\n', from), text.size());
    std::string line = text.substr(from, end - from);
    from = end + 1;
    ++lineNumber;
    // One CR goes before the length is measured, so a CR LF file has the same limit as an LF one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > MAX_LINE_BYTES)
      throw atLine(shown, lineNumber,
                   "the line is longer than " + std::to_string(MAX_LINE_BYTES) + " bytes");
    // Tested on the whole line, comment included. The address later reaches C functions, which
    // would stop reading at a NUL.
    if (line.find('\0') != std::string::npos)
      throw atLine(shown, lineNumber, "the line holds a NUL byte");
    const std::vector<std::string> fields = fieldsOf(line);
    if (fields.empty()) continue;
    if (fields.size() == 1)
      throw atLine(shown, lineNumber, "NAME ADDRESS expected, only '" + fields[0] + "' given");
    if (fields.size() > 2)
      throw atLine(shown, lineNumber,
                   "NAME ADDRESS expected, then nothing but a comment: '" + fields[2] + "'");
    RackBoard board;
    board.name = fields[0];
    board.addressGiven = fields[1];
    board.line = lineNumber;
    const std::string why = notADirectoryName(board.name);
    if (!why.empty()) throw atLine(shown, lineNumber, why);
    try {
      // The form only; no look-up happens until every line has passed.
      checkAddressText(board.addressGiven);
    } catch (const UsageError& e) {
      throw atLine(shown, lineNumber, e.what());
    }
    const auto seen = byName.find(board.name);
    if (seen != byName.end()) {
      const RackBoard& first = boards[seen->second];
      if (first.addressGiven == board.addressGiven)
        throw atLine(shown, lineNumber,
                     "board " + board.name + " " + board.addressGiven +
                         " is listed twice (first on line " + std::to_string(first.line) + ")");
      throw atLine(shown, lineNumber,
                   "the name " + board.name + " is given twice (first on line " +
                       std::to_string(first.line) + ", for " + first.addressGiven + ")");
    }
    // Tested before the board is added: number MAX_BOARDS is still taken, the next one is refused.
    if (boards.size() == MAX_BOARDS)
      throw atLine(shown, lineNumber,
                   "more than " + std::to_string(MAX_BOARDS) + " boards in one inventory");
    byName[board.name] = boards.size();
    boards.push_back(board);
  }
  if (boards.empty()) throw Failure(shown + ": lists no board", BAD_COMMAND_LINE);
  return boards;
}

void resolveInventory(std::vector<RackBoard>& boards, const std::string& shown) {
  // Pointers are fine here, since nothing is added to or removed from `boards` during the loop.
  std::map<std::string, const RackBoard*> byAddress;
  for (RackBoard& board : boards) {
    try {
      board.address = boardAddress(board.addressGiven);
    } catch (const UsageError& e) {
      throw atLine(shown, board.line, e.what());
    } catch (const Failure& e) {
      // Not now: this board's failure alone, once the rack runs.
      if (e.status() == BOARD_FAILED) {
        // Skipping the rest also keeps the empty address out of `byAddress`; otherwise two
        // unresolved boards would be refused as sharing one.
        board.unresolved = e.what();
        continue;
      }
      throw Failure(
          shown + ":" + std::to_string(board.line) + ": " + ombrel::text::withoutControls(e.what()),
          e.status());
    }
    const auto seen = byAddress.find(board.address);
    if (seen != byAddress.end()) {
      const RackBoard& first = *seen->second;
      const std::string as =
          board.addressGiven == board.address ? "" : " (" + board.addressGiven + ")";
      throw atLine(shown, board.line,
                   "the address " + board.address + as + " of " + board.name + " is also that of " +
                       first.name + " on line " + std::to_string(first.line));
    }
    byAddress[board.address] = &board;
  }
}

std::vector<RackBoard> readInventory(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ombrel::tool::readRegularFile("the inventory", path, MAX_FILE_BYTES);
  } catch (const Failure& e) {
    // Whatever status the reading failed with, it becomes the command line's here.
    throw Failure(e.what(), BAD_COMMAND_LINE);
  }
  std::vector<RackBoard> boards = parseInventory(std::string(bytes.begin(), bytes.end()), path);
  resolveInventory(boards, path);
  return boards;
}

}  // namespace ombrel_fetch
