#ifndef VARANTO_RUNS_DESIGN_COMMAND_H_
#define VARANTO_RUNS_DESIGN_COMMAND_H_

#include <string>

#include "runs/study_file.h"

// varanto-runs design STUDY_FILE [--json]: the design a study file
// describes, without running anything: its experiments with their factor
// values, the generators, the defining relation, the resolution and
// word-length pattern, the alias chains up to two-factor interactions and
// which main effects and two-factor interactions are clear. Returns the exit
// status.
int designCommand(int argc, char** argv);

// The same as text, and as a JSON document.
std::string designText(const StudyFile& study);
std::string designJson(const StudyFile& study);

#endif  // VARANTO_RUNS_DESIGN_COMMAND_H_
