#ifndef VARANTO_RUNS_STUDY_H_
#define VARANTO_RUNS_STUDY_H_

#include <string>

// The commands of a whole study: `study` runs its replications round by
// round until the stopping rule holds and prints the analysis; `status` says
// what is saved so far; `analyse` prints the analysis of what is saved. Each takes the arguments after the command's name
// (argv[0] the program) and returns the exit status; failures throw
// std::runtime_error with the message for the "varanto-runs: " line.
int studyCommand(int argc, char** argv);
int statusCommand(int argc, char** argv);
// `analyse`: the analysis of what a study directory holds, by the varanto
// analysis with its options, on the files of the directory that the study
// file names (also when the directory was copied or moved from elsewhere);
// it writes the visual test files in that directory unless -r and -q say
// otherwise. Ends the process with the analysis's status.
int analyseCommand(int argc, char** argv);

// The usage lines of the two commands.
extern const char kStudyUsage[];

#endif  // VARANTO_RUNS_STUDY_H_
