// ombrel-fetch: copies a board's configuration archive out of its PROM and unpacks it.
#include <getopt.h>

#include <cstdio>
#include <exception>
#include <string>

#include "ombrel_api.h"

namespace {

const char usage[] =
    "usage: ombrel-fetch [--dir DIR] [--file NAME] [--keep-root] [--no-untar] IP\n";

const char help[] =
    "Fetches the configuration archive stored in the board's PROM into DIR/NAME and unpacks\n"
    "it into DIR.\n"
    "\n"
    "  --dir DIR    output directory (default \".\"); it must exist\n"
    "  --file NAME  archive file name (default \"yaml.tar.gz\")\n"
    "  --keep-root  keep the archive's top directory when unpacking\n"
    "  --no-untar   only fetch the archive, do not unpack it\n"
    "  --help       show this text\n"
    "\n"
    "Exit status: 0 on success, 1 when fetching or unpacking failed, 2 on bad arguments.\n";

int badArguments(const std::string& why) {
  std::fprintf(stderr, "ombrel-fetch: %s\n%s", why.c_str(), usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  enum { DIR = 1, FILE_NAME, KEEP_ROOT, NO_UNTAR, HELP };
  const option options[] = {{"dir", required_argument, nullptr, DIR},
                            {"file", required_argument, nullptr, FILE_NAME},
                            {"keep-root", no_argument, nullptr, KEEP_ROOT},
                            {"no-untar", no_argument, nullptr, NO_UNTAR},
                            {"help", no_argument, nullptr, HELP},
                            {nullptr, 0, nullptr, 0}};

  bool haveDir = false, haveFile = false, keepRoot = false, untar = true;
  std::string dir, file;
  opterr = 0;  // the messages below say more than getopt's
  int opt;
  while ((opt = getopt_long(argc, argv, ":", options, nullptr)) != -1) {
    switch (opt) {
      case DIR:
        haveDir = true;
        dir = optarg;
        break;
      case FILE_NAME:
        haveFile = true;
        file = optarg;
        break;
      case KEEP_ROOT:
        keepRoot = true;
        break;
      case NO_UNTAR:
        untar = false;
        break;
      case HELP:
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        return 0;
      case ':':
        return badArguments(std::string(argv[optind - 1]) + " needs a value");
      default:
        return badArguments("unknown option " + std::string(argv[optind - 1]));
    }
  }
  if (argc - optind != 1)
    return badArguments(argc == optind ? "the board's IP address is missing"
                                       : "exactly one IP address expected");
  const std::string ip = argv[optind];

  try {
    Ombrel reader = IOmbrel::create(ip);
    if (haveDir) reader->setOutputDir(dir);
    if (haveFile) reader->setFileName(file);
    reader->readTarball();
    if (untar) reader->untar(!keepRoot);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ombrel-fetch: %s\n", e.what());
    return 1;
  }
  return 0;
}
