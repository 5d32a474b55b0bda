/*
 * Puts test input on disk, runs the built programs on it, and turns what they leave behind into
 * strings, numbers and maps that a test can compare. Most helpers share one scratch directory:
 * runs capture their output there, the board logs there, and the archive and packer copy for the
 * unprivileged user are placed there. A packer run passes through the general runner, whose
 * captured text then goes to the report or JSON readers. The unprivileged helpers come in pairs:
 * the directory has to be prepared before a wrapped command is run in it.
 */
#include "tests/pack/pack_support.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace ombrel_test {

namespace fs = std::filesystem;

const char* const PACK = OMBREL_PACK_PATH;
const char* const FETCH = OMBREL_FETCH_PATH;
const char* const BOARD_EMU = VELK_BOARD_EMU_PATH;
const char* const SOURCE_ROOT = OMBREL_SOURCE_DIR;

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// An unfinished run and one ended by a signal both give -1, which no real exit status (0 to 255)
// can equal.
int exitStatus(const ProcessResult& r) {
  return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

std::string hex8(uint64_t v) {
  char buf[16];
  // Eight digits is a minimum width: 0x102 becomes 0x00000102, while 0x100000000 keeps its nine
  // digits.
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

ToolRun runTool(const ScratchDir& scratch, const std::vector<std::string>& argv,
                std::chrono::seconds bound) {
  ToolRun r;
  // The capture files have fixed names, so their text is copied into the result before another run
  // in the same scratch directory reuses them.
  r.result = runProcess(argv, scratch / "tool.out", scratch / "tool.err", bound);
  r.out = readText(scratch / "tool.out");
  r.err = readText(scratch / "tool.err");
  return r;
}

ToolRun pack(const ScratchDir& scratch, std::vector<std::string> args) {
  args.insert(args.begin(), PACK);
  return runTool(scratch, args);
}

std::string reportValue(const std::string& report, const std::string& key) {
  const std::string lead = key + ": ";
  for (size_t at = 0; at < report.size();) {
    // A last line without a newline ends at the report's size; `at` then moves past the size and
    // the loop stops. In "archive: 5\nspan: x" the first line ends at 10 and the next begins at
    // 11.
    const size_t end = std::min(report.find('\n', at), report.size());
    if (report.compare(at, lead.size(), lead) == 0)
      return report.substr(at + lead.size(), end - at - lead.size());
    at = end + 1;
  }
  return "";
}

std::string jsonText(const std::string& json, const std::string& key) {
  const std::string lead = "\"" + key + "\":\"";
  const size_t at = json.find(lead);
  if (at == std::string::npos) return "";
  const size_t from = at + lead.size();
  return json.substr(from, json.find('"', from) - from);
}

uint64_t jsonNumber(const std::string& json, const std::string& key) {
  const std::string lead = "\"" + key + "\":";
  const size_t at = json.find(lead);
  // std::stoull throws on text such as null, so anything but a digit right after the colon counts
  // as no number.
  if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(json[at + lead.size()])))
    return 0;
  return std::stoull(json.substr(at + lead.size()));
}

// velk-board-emu serving one image, with the archive's address in its register, until the end
// of the test.
BackgroundProcess serveImage(const ScratchDir& scratch, const std::string& image, uint32_t reg,
                             const std::string& ip) {
  return BackgroundProcess(
      {BOARD_EMU, "--address", ip, "--image", image, "--tarball-addr", hex8(reg)},
      scratch / ("emu-" + ip + ".log"));
}

// Regular files, directories and symlinks below `root` by relative path, leaving out `skip` at
// the top (an archive) and the record of placed names ombrel-fetch keeps beside it.
std::map<std::string, std::string> treeOf(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    // The path is relative to `root`, so trees in different places compare equal, and `skip`
    // matches only at the top, not a namesake deeper down.
    const std::string rel = fs::relative(e.path(), root).string();
    // The fetch's own record beside the archive.
    if (!skip.empty() && (rel == skip || rel == "." + skip + ".ombrel-fetch.placed")) continue;
    // Links are tested first because is_directory follows them: a link to a directory would
    // otherwise be recorded as "<dir>" and its target lost.
    if (e.is_symlink())
      tree[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      tree[rel] = "<dir>";
    else
      tree[rel] = readText(e.path().string());
  }
  return tree;
}

void writeYamlTree(const std::string& top) {
  writeText(top + "/board.yaml", "board:\n  name: velk-board\n  revision: 3\n");
  writeText(top + "/network/udp.yaml", "udp:\n  port: 8192\n  version: 2\n");
  // The values are computed, not random, so every call writes the same text: id 3 gets gain 111 %
  // 11 = 1 and offset 303 % 97 = 12.
  std::string channels = "channels:\n";
  for (int i = 0; i < 40; ++i)
    channels += "  - {id: " + std::to_string(i) + ", gain: " + std::to_string(i * 37 % 11) +
                ", offset: " + std::to_string(i * 101 % 97) + "}\n";
  writeText(top + "/adc/channels.yaml", channels);
}

void yamlArchive(const std::string& dir) {
  writeYamlTree(dir + "/src/top");
  const ProcessResult made =
      runProcess({"tar", "-czf", dir + "/good.tar.gz", "-C", dir + "/src", "top"}, "", "");
  EXPECT_TRUE(succeeded(made));
}

// A scratch directory of root's that others may read, with good.tar.gz and a copy of the packer
// the unprivileged user can run, wherever the build tree is.
void prepareForNobody(const ScratchDir& scratch) {
  ::chmod(scratch.path().c_str(), 0755);
  yamlArchive(scratch.path());
  ::chmod((scratch / "good.tar.gz").c_str(), 0644);
  // copy_file throws when the destination exists, so this runs once per scratch directory.
  fs::copy_file(PACK, scratch / "ombrel-pack");
  ::chmod((scratch / "ombrel-pack").c_str(), 0755);
}

// `command` run as nobody.
std::vector<std::string> asNobody(const std::vector<std::string>& command) {
  // setpriv needs root to change ids, and then executes the command in its own place, so the exit
  // status is the command's.
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace ombrel_test
