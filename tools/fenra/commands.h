// Subcommands of the fenra tool.
#pragma once

#include <string>
#include <vector>

namespace fenra::cli {

// fenra script [--test] [dialect flags] FILE: runs a Starlark file.
int Script(const std::vector<std::string>& args);

// fenra run --fqn FQN PROGRAM [--payload JSON | --payload-file FILE] [--entity-id ID]
// [--timestamp RFC3339] [--header NAME=VALUE]... [--features FILE] [--pretty] [limits]
int Run(const std::vector<std::string>& args);
// fenra deps --fqn FQN PROGRAM: the features the program reads, sorted.
int Deps(const std::vector<std::string>& args);
// fenra check --fqn FQN PROGRAM: compiles and finds the handler.
int Check(const std::vector<std::string>& args);
// fenra bench --fqn FQN PROGRAM [request flags] [-n N]: time per request.
int Bench(const std::vector<std::string>& args);
// fenra replay --fqn FQN PROGRAM [--requests FILE|-] [--features FILE] [--out FILE]:
// runs the program over a JSON Lines file of requests with carried-over state.
int Replay(const std::vector<std::string>& args);
// fenra repl [--fqn FQN] [--features FILE]: an interactive session.
int Repl(const std::vector<std::string>& args);

// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out);

}  // namespace fenra::cli
