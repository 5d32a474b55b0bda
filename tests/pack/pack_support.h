// Helpers of the ombrel-pack tests: the built programs, running one and reading what it
// printed, a board serving an image, trees compared by their contents, a YAML tree, and running
// as the unprivileged user.
#ifndef OMBREL_TESTS_PACK_PACK_SUPPORT_H
#define OMBREL_TESTS_PACK_PACK_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/common/test_common.h"

namespace ombrel_test {

extern const char* const PACK;       // the built ombrel-pack
extern const char* const FETCH;      // the built ombrel-fetch
extern const char* const BOARD_EMU;  // the built velk-board-emu
extern const char* const SOURCE_ROOT;

// Writes `text` to `path`, making its directories.
void writeText(const std::string& path, const std::string& text);
// The exit status, or -1 when the process did not exit by itself.
int exitStatus(const ProcessResult& r);
// "0x%08llX".
std::string hex8(uint64_t v);

// A program's run: exit status and what it printed.
struct ToolRun {
  ProcessResult result;
  std::string out;
  std::string err;
  int status() const { return exitStatus(result); }
};

// Runs `argv` with its standard output and error captured in `scratch`.
ToolRun runTool(const ScratchDir& scratch, const std::vector<std::string>& argv,
                std::chrono::seconds bound = std::chrono::seconds(120));
// ombrel-pack with `args`.
ToolRun pack(const ScratchDir& scratch, std::vector<std::string> args);

// The rest of the report line "KEY: VALUE" ("" when no line begins with KEY and ": ").
std::string reportValue(const std::string& report, const std::string& key);
// The string and the number that the JSON line `json` holds for `key` ("" and 0 when it holds
// none: null, say). The lines are ombrel-fetch's, without spaces between their tokens.
std::string jsonText(const std::string& json, const std::string& key);
uint64_t jsonNumber(const std::string& json, const std::string& key);

// velk-board-emu serving one image on `ip`, with `reg` in its tarball address register, until
// the end of the scope.
BackgroundProcess serveImage(const ScratchDir& scratch, const std::string& image, uint32_t reg,
                             const std::string& ip);

// Regular files, directories and symlinks below `root` by relative path, leaving out `skip` at
// the top (an archive) and the record of placed names ombrel-fetch keeps beside it.
std::map<std::string, std::string> treeOf(const std::string& root, const std::string& skip = "");

// A small tree of YAML files in `top`.
void writeYamlTree(const std::string& top);
// `dir`/good.tar.gz: a tar -czf of a YAML tree in `dir`/src/top.
void yamlArchive(const std::string& dir);

// Makes the scratch directory readable by others, with good.tar.gz and a copy of the packer the
// unprivileged user can run, wherever the build tree is.
void prepareForNobody(const ScratchDir& scratch);
// `command` run as nobody (uid and gid 65534, no groups).
std::vector<std::string> asNobody(const std::vector<std::string>& command);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_PACK_PACK_SUPPORT_H
