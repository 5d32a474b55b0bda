// A host program of the installed ombrel: fetches a board's configuration archive and unpacks
// it into a directory.
//
//   ombrel-host IP DIR
//
// It includes only the public header and links libombrel together with the VELK framework and
// device library that the library's calls resolve against (here the stand-in).
#include <ombrel/ombrel_api.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IP DIR\n", argv[0]);
    return 2;
  }
  try {
    Ombrel reader = IOmbrel::create(argv[1]);
    reader->setOutputDir(argv[2]);
    reader->readTarball();
    reader->untar(true);
    std::printf("fetched %u bytes from PROM address 0x%08X\n",
                static_cast<unsigned>(reader->getTarballSize()),
                static_cast<unsigned>(reader->getStartAddress()));
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
