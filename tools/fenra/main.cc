// fenra: the command-line tool for people who write feature programs.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/fenra/commands.h"
#include "tools/fenra/resources.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  fenra script [--test] [--recursion] [--while] [--globalreassign] [--set] FILE\n"
               "  fenra run --fqn FQN PROGRAM [--payload JSON | --payload-file FILE]\n"
               "            [--entity-id ID] [--timestamp RFC3339] [--header NAME=VALUE]...\n"
               "            [--features FILE]\n"
               "  fenra deps --fqn FQN PROGRAM\n"
               "  fenra check --fqn FQN PROGRAM\n"
               "  fenra bench --fqn FQN PROGRAM --payload-file FILE [--features FILE]\n"
               "              [--entity-id ID] [-n N]\n"
               "  fenra crds [--out DIR]\n"
               "  fenra connector resolve NAMESPACE/NAME [--kubeconfig FILE] [--context NAME]\n"
               "            [--show-secrets]\n");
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
  if (cmd == "run") return fenra::cli::Run(args);
  if (cmd == "deps") return fenra::cli::Deps(args);
  if (cmd == "check") return fenra::cli::Check(args);
  if (cmd == "bench") return fenra::cli::Bench(args);
  if (cmd == "crds") return fenra::cli::Crds(args);
  if (cmd == "connector") return fenra::cli::Connector(args);
  Usage();
  return 2;
}
