// ombrel-pack: builds a PROM image whose configuration archive a board reads back exact, and
// checks what a board would read from an image. The parts are a library (options, report,
// scratch and signals, the directory tree, SOURCE, image files, the flashrom layout, pack and
// check); how an archive is laid out for the PROM is archive/prom_layout.h, what the reader
// does with an image is archive/prom_scan.h, and what a fetch accepts is archive/fetch_rules.h.
#include <string>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/ombrel-pack/check.h"
#include "tools/ombrel-pack/options.h"
#include "tools/ombrel-pack/pack.h"
#include "tools/ombrel-pack/scratch.h"

int main(int argc, char** argv) {
  using namespace ombrel_pack;
  installSignalHandlers();
  Options o;
  ombrel::tool::CommandLine line = packCommandLine(o);
  return line.run(argc, argv, [&](const std::vector<std::string>& operands) {
    finishOptions(o, operands);
    return o.check ? check(o) : pack(o);
  });
}
