// fenra: the command-line tool for people who write feature programs.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/fenra/commands.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: fenra script [--test] [--recursion] [--while] [--globalreassign] [--set] "
               "FILE\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "script") return fenra::cli::Script(args);
  Usage();
  return 2;
}
