#ifndef VARANTO_RUNS_EXPORT_H_
#define VARANTO_RUNS_EXPORT_H_

#include <string>
#include <vector>

// varanto-runs export: the saved runs of a study, or of saved run data files,
// as one tidy CSV table, one row per run, measure, instance and statistic:
//
//   experiment,F,F_level,...,run,measure,instance,statistic,value
//
// F is each factor's value in the experiment (as the study file names it)
// and F_level its level, -1 (low) or 1 (high). An averaged measure's sample
// has the statistic "sample"; every histogram gives four rows, its "mean",
// "median", "q95" and "q99" as the measurement library derives them
// (deriveHistogramStatistics). Numbers are the shortest text that reads back
// as the same double ("NaN", "Inf", "-Inf" for those). The files are read
// one record at a time and the table is written as it goes: memory follows
// the largest record and the runs of one file, never the number of files.

extern const char kExportUsage[];

// varanto-runs export [-o FILE] STUDY_FILE
// varanto-runs export [-o FILE] -r RUN_FILE...
// Returns the exit status; failures throw CommandFailure.
int exportCommand(int argc, char** argv);

// One saved run data file to export: its path and the leading fields of its
// rows (the experiment, the factors' values and levels), already CSV text
// ending in a comma.
struct ExportSource {
  std::string path;
  std::string fields;
};

// Writes the header line `header` and the rows of every source, in order, to
// the descriptor `fd`; `output` names it in messages. A source that is
// missing is passed over with a warning on standard error. Throws
// CommandFailure when a source cannot be read or is damaged (after the rows
// of its whole records before the damage) or the output cannot be written.
void exportRuns(const std::string& header,
                const std::vector<ExportSource>& sources, int fd,
                const std::string& output);

#endif  // VARANTO_RUNS_EXPORT_H_
