#ifndef VARANTO_RUNS_HELP_H_
#define VARANTO_RUNS_HELP_H_

// The full help of varanto-runs (--help): every command and every option.
// The short usage texts of -h and of a usage error are the commands' own.

#include <string>

// The version of the tools, as the build names it: varanto's
// (analysis/varanto.h).
extern const char kVarantoVersion[];

// Prints the help of every command on standard output.
void printFullHelp();

// Prints the help of `command` on standard output; false when there is no
// such command.
bool printCommandHelp(const std::string& command);

#endif  // VARANTO_RUNS_HELP_H_
