// A host that loads libombrel by a relative name: its run path is "lib", which the dynamic
// loader takes against the working directory the host starts in. It then changes into DIR, a
// directory others may write, and unpacks DIR/yaml.tar.gz there.
//   ombrel-relative-host BOARD-IP DIR
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "ombrel_api.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ombrel-relative-host BOARD-IP DIR\n");
    return 2;
  }
  try {
    Ombrel reader = IOmbrel::create(argv[1]);
    if (::chdir(argv[2]) != 0) {
      std::perror(argv[2]);
      return 3;
    }
    reader->setOutputDir(".");
    reader->untar(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
