// fenra: the command-line tool for people who write feature programs.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fenra/commands.h"
#include "tools/fenra/resources.h"

namespace {

// Passed to printf through "%s" by Help, so the text prints as it stands. It appears for run and
// bench, the commands that take a single request from their flags; replay and repl spell out their
// own --features line instead. A flag added here also has to be accepted in the parser of both
// commands.
constexpr const char* kRequestFlags =
    "  --payload JSON         the request payload as JSON text\n"
    "  --payload-file FILE    the request payload from a JSON file\n"
    "  --entity-id ID         the request's entity id\n"
    "  --timestamp RFC3339    the request time (default: now)\n"
    "  --header NAME=VALUE    a request header; repeat for more values and names\n"
    "  --features FILE        seed the in-memory engine: a JSON object of FQN to value (every\n"
    "                         entity), or an array of {\"fqn\", \"entity_id\", \"value\",\n"
    "                         \"timestamp\"} records\n";

// Help prints this block last, for the commands that execute a program under limits: run, replay,
// repl and bench.
constexpr const char* kLimitFlags =
    "  --timeout DURATION     wall-clock limit per request, e.g. 500ms, 2s, 1m; 0 for none\n"
    "  --max-steps N          limit of loop iterations and backward jumps per request\n"
    "  --max-memory BYTES     limit of script memory per request, e.g. 65536, 512k, 64MiB\n";

// One row of the command table. Usage, Help and the dispatch in main read the same rows, so a
// command missing from the table can neither be listed nor run.
struct Command {
  const char* name;
  // Receives the arguments after the command name; its result becomes the exit status of the
  // process.
  int (*run)(const std::vector<std::string>&);
  // Ends in a newline, with continuation lines already indented, because Usage adds two spaces
  // before the first line only.
  const char* synopsis;  // the lines of the overall usage
  // Ends with an empty line, which separates the prose from any flag lines Help prints after it.
  const char* about;     // what --help adds
};

// Usage lists the commands in this order. Names have to be unique, since the lookups in main stop
// at the first match.
const Command kCommands[] = {
    {
        "run",
        fenra::cli::Run,
        "fenra run --fqn FQN PROGRAM [--payload JSON | --payload-file FILE] [--entity-id ID]\n"
        "          [--timestamp RFC3339] [--header NAME=VALUE]... [--features FILE] [--pretty]\n"
        "          [--timeout DURATION] [--max-steps N] [--max-memory BYTES]\n",
        "Runs PROGRAM, compiled for the feature FQN, on one request against the in-memory\n"
        "engine and prints the response as JSON (Value, Timestamp, EntityID, Instructions);\n"
        "then applies the instructions to the engine. Log lines go to standard error.\n"
        "A request stops after 10s unless --timeout says otherwise.\n\n",
    },
    {
        "replay",
        fenra::cli::Replay,
        "fenra replay --fqn FQN PROGRAM [--requests FILE|-] [--features FILE] [--out FILE]\n"
        "          [--pretty] [--timeout DURATION] [--max-steps N] [--max-memory BYTES]\n",
        "Runs PROGRAM over a JSON Lines file of requests (standard input when FILE is - or\n"
        "absent), in order, against one in-memory engine whose state carries from each\n"
        "request to the next. A line is an object with the optional fields payload,\n"
        "entity_id, timestamp (RFC 3339; default now) and headers (name to a string or a\n"
        "list of strings); empty lines are skipped.\n\n"
        "Writes one JSON line per request, to --out or standard output:\n"
        "  {\"line\": N, \"value\": ..., \"timestamp\": ..., \"entity_id\": ...,\n"
        "   \"instructions\": [{\"op\": \"set\", \"fqn\": ..., \"entity_id\": ..., \"value\": ..., "
        "\"timestamp\": ...}]}\n"
        "or, when the request failed or its line is malformed, {\"line\": N, \"error\": ...}.\n"
        "A failed request changes no state. Standard error shows a progress line when it is\n"
        "a terminal and a summary at the end: requests, failures by message, and the time\n"
        "per request (p50, p99, mean). Each request stops after 10s unless --timeout says\n"
        "otherwise. Ctrl-C ends the replay after the running request, with the summary.\n\n"
        "Exit status: 0 when every request ran, 1 when any failed or the program does not\n"
        "compile, 2 for a usage error, 130 when interrupted.\n\n",
    },
    {
        "repl",
        fenra::cli::Repl,
        "fenra repl [--fqn FQN] [--features FILE] [--timestamp RFC3339]\n"
        "          [--timeout DURATION] [--max-steps N] [--max-memory BYTES]\n",
        "An interactive session with the universal modules and the feature builtins.\n"
        "An expression prints its repr (and is kept as _); a statement runs; def, for and if\n"
        "blocks end at an empty line. get_feature reads the in-memory engine, seeded from\n"
        "--features; the instructions of each input are printed and applied to it. An error\n"
        "is printed and the session goes on. --fqn names the feature the session stands for\n"
        "(reading it is a cyclic read); time.now() is --timestamp or the wall clock.\n"
        "Limits hold per input (default timeout 10s), except --max-memory, which holds for\n"
        "the whole session. Reads standard input; without a terminal it prints no prompts\n"
        "and exits with status 1 if any input failed. In a terminal, Ctrl-C stops the input\n"
        "that runs or drops the lines typed so far; Ctrl-D quits.\n\n",
    },
    {"deps", fenra::cli::Deps, "fenra deps --fqn FQN PROGRAM\n",
     "Prints the features PROGRAM reads, one per line, sorted, found by running its\n"
     "handler once on an empty request.\n\n"},
    {"check", fenra::cli::Check, "fenra check --fqn FQN PROGRAM\n",
     "Compiles PROGRAM and finds its handler: status 0, or 1 with the error.\n\n"},
    {"bench", fenra::cli::Bench,
     "fenra bench --fqn FQN PROGRAM [--payload JSON | --payload-file FILE] [--entity-id ID]\n"
     "          [--timestamp RFC3339] [--header NAME=VALUE]... [--features FILE] [-n N]\n"
     "          [--timeout DURATION] [--max-steps N] [--max-memory BYTES]\n",
     "Runs one request's path N times (default 10000): decode the payload JSON, build the\n"
     "request, execute with the in-memory engine's reads. Prints the requests, the total\n"
     "time, the size of the response as JSON, the mean (ns/request) and the p50 and p99\n"
     "of the per-request times.\n\n"},
    {"script", fenra::cli::Script,
     "fenra script [--test] [--recursion] [--while] [--globalreassign] [--set]\n"
     "          [--collect-always] FILE\n",
     "Runs FILE as a Starlark module with the universal modules. --test adds the assert\n"
     "module and freeze(); --collect-always collects garbage at every loop iteration (slow;\n"
     "for tests of the collector); the other flags switch dialect options.\n\n"},
    {"crds", fenra::cli::Crds, "fenra crds [--out DIR]\n",
     "Prints the CustomResourceDefinitions of the platform's kinds as YAML, or writes one\n"
     "file per kind into DIR.\n\n"},
    {"connector", fenra::cli::Connector,
     "fenra connector resolve NAMESPACE/NAME [--kubeconfig FILE] [--context NAME]\n"
     "          [--show-secrets]\n",
     "Reads a DataConnector from the cluster and prints its resolved configuration as JSON,\n"
     "secret values redacted unless --show-secrets.\n\n"},
};

// The caller picks the stream: stdout when the usage was asked for, stderr when it accompanies an
// error, so that an error leaves standard output empty.
void Usage(FILE* to) {
  std::fprintf(to, "usage:\n");
  for (const Command& c : kCommands) std::fprintf(to, "  %s", c.synopsis);
  std::fprintf(to, "\nfenra COMMAND --help describes a command.\n");
}

// Takes a std::string so that the comparisons look at characters; Help's const char* names convert
// on the call.
bool HasRequestFlags(const std::string& name) { return name == "run" || name == "bench"; }

// Puts the help together from the table row and from flag blocks chosen by command name. For bench
// that gives the synopsis, the prose, --fqn, the request flags, -n and then the limits. A new
// command gets just its synopsis and prose until its name is added to the conditions below.
void Help(const Command& c) {
  std::printf("usage: %s\n%s", c.synopsis, c.about);
  // The commands that take --fqn. For script, crds and connector this is false and none of the
  // later blocks match either, so their synopsis and prose are the whole help.
  bool runs = HasRequestFlags(c.name) || std::string(c.name) == "replay" ||
              std::string(c.name) == "repl" || std::string(c.name) == "deps" ||
              std::string(c.name) == "check";
  if (runs) {
    // In repl no program computes the feature, hence the different wording. Both texts serve as
    // the format string itself, so neither may contain a percent sign.
    std::printf(std::string(c.name) == "repl"
                    ? "  --fqn FQN              the feature the session stands for\n"
                    : "  --fqn FQN              the feature the program computes\n");
  }
  if (HasRequestFlags(c.name)) std::printf("%s", kRequestFlags);
  std::string name = c.name;
  if (name == "bench") std::printf("  -n N                   requests to time (default 10000)\n");
  if (name == "replay") {
    std::printf(
        "  --requests FILE|-      the requests, one JSON object a line (default -)\n"
        "  --features FILE        seed the engine (see fenra run --help)\n"
        "  --out FILE             write the responses to FILE\n");
  }
  if (name == "repl") {
    std::printf(
        "  --features FILE        seed the engine (see fenra run --help)\n"
        "  --timestamp RFC3339    the time time.now() and the instructions see\n");
  }
  // Bench has the other request flags but not this one, so --pretty cannot move into the shared
  // block.
  if (name == "run" || name == "replay") {
    std::printf("  --pretty               indented JSON with operation names\n");
  }
  if (name == "run" || name == "replay" || name == "repl" || name == "bench") {
    std::printf("%s", kLimitFlags);
  }
}

}  // namespace

// Finds the command in the table and hands it the remaining arguments. Status 2 marks a missing or
// unknown command, 0 a help request; anything else comes from the command itself.
int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  // Skips the program name and the command name. The argc check above guarantees that argv + 2 is
  // at most argv + argc; with exactly two entries the range is empty.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    // Only the word form looks at a further argument: "fenra help run" describes run, while "fenra
    // --help run" prints the overall usage.
    if (cmd == "help" && !args.empty()) {
      for (const Command& c : kCommands) {
        if (args[0] == c.name) {
          Help(c);
          return 0;
        }
      }
    }
    // Also reached by "fenra help NAME" with a name not in the table; that still counts as a help
    // request and exits with 0.
    Usage(stdout);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (cmd != c.name) continue;
    // Help is looked for before the command parses anything, so "fenra run --help" works without
    // --fqn or PROGRAM. The scan knows nothing of flag values: in "fenra run --payload --help" the
    // last word asks for help too.
    for (const std::string& a : args) {
      if (a == "--help" || a == "-h") {
        Help(c);
        return 0;
      }
    }
    return c.run(args);
  }
  std::fprintf(stderr, "fenra: unknown command %s\n", cmd.c_str());
  Usage(stderr);
  return 2;
}
