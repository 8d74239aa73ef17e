/*
 * Holds the help of each command as ready-made text and writes it to standard output, either one
 * command's part or all of them. The two printing functions read the same constant table, so a
 * part reads the same in both. They differ in what goes before it: one puts a usage heading above
 * the single part it finds, the other the general introduction and a heading for the whole list.
 * Both end with the same closing text on common options, output files and exit statuses. Nothing
 * is changed at run time, so calls may come in any order.
 */
#include "runs/help.h"

#include <cstdio>
#include <cstring>

namespace {

// One command's part of the help: its usage lines, what it does, and its
// options. Each part ends with an empty line.
struct CommandHelp {
  // Matched in full and with case, so this must be the exact word typed on the command line.
  const char* name;
  // Carries no heading of its own, since it is printed below "Usage:" or below "Commands:". The
  // empty line at its end is what parts it from the next command or from the closing text, as the
  // printing adds none.
  const char* text;
};

// The order here is the order of the full help. An entry serves both functions: without one a
// command is absent from the full help, and asking for its own help gives false. The literals of a
// text are joined with nothing between them, so every line needs its own "\n", and a comma belongs
// only after the last one. Defaults such as 0.90 are plain text here and must be changed by hand
// along with the code that sets them.
const CommandHelp kHelp[] = {
    {"collect",
     "  varanto-runs collect [-t SECONDS] CONF_FILE INCOMING_FILE COMMAND_FILE\n"
     "    Runs a run collection for the measure configuration CONF_FILE: takes\n"
     "    the run records a simulation writes to INCOMING_FILE, saves them, and\n"
     "    answers on COMMAND_FILE whether to go on.\n"
     "  -t SECONDS         give up when no run arrives within SECONDS\n"
     "\n"},
    {"check",
     "  varanto-runs check CONF_FILE\n"
     "    Whether the runs saved so far are precise enough for CONF_FILE's\n"
     "    checks (exit status 0), or not yet (3), with each check's width.\n"
     "\n"},
    {"list",
     "  varanto-runs list CONF_FILE\n"
     "    The measures, checks and bounds of a measure configuration file.\n"
     "\n"},
    {"report",
     "  varanto-runs report [-c CONF] [-p PREFIX] [-t TEXT] [-a] SAVEFILE\n"
     "    The listing of a saved run data file, and its measure report files.\n"
     "  -c CONF            the confidence level, strictly between 0 and 1\n"
     "                     (default 0.90)\n"
     "  -p PREFIX          append to the measure report files PREFIX NAME SUFFIX\n"
     "  -t TEXT            the first field of the report file lines (default:\n"
     "                     SAVEFILE)\n"
     "  -a                 leave out the distribution measures\n"
     "\n"},
    {"repair",
     "  varanto-runs repair SAVEFILE\n"
     "    Repairs a damaged saved run data file: keeps its whole runs, and the\n"
     "    damaged file as SAVEFILE.old.\n"
     "\n"},
    {"study",
     "  varanto-runs study [OPTION]... STUDY_FILE\n"
     "    Runs the study that STUDY_FILE describes: the replications of every\n"
     "    experiment, round by round, until its stopping rule holds or maxruns;\n"
     "    then prints the analysis. Started again, it goes on where it stopped.\n"
     "  -j N               run up to N replications at once (default: the\n"
     "                     number of cores; with -e slurm, 100 in the queue)\n"
     "  -c CONF            the confidence level of the effects (default 0.90)\n"
     "  -q                 no progress on standard error\n"
     "  -k                 keep going after a replication failed twice: finish\n"
     "                     the round, then report every failure\n"
     "  -T SECONDS         end a replication that runs longer (replaces the\n"
     "                     study file's timeout)\n"
     "  -e EXECUTOR        local (default) or slurm\n"
     "  -s OPTIONS         extra sbatch options (replace the study file's slurm\n"
     "                     line)\n"
     "  -b N               with -e slurm, a task for every N replications of an\n"
     "                     array (default: chosen from the time replications\n"
     "                     take and the time the cluster takes to start a task)\n"
     "  --pooled           the report pools the errors of every experiment instead\n"
     "                     of pairing the runs by seed\n"
     "\n"},
    {"status",
     "  varanto-runs status [-c CONF] STUDY_FILE\n"
     "    What the study directory holds so far: rounds, runs, and how far each\n"
     "    check of the stopping rule is from its target.\n"
     "  -c CONF            the confidence level of the effects (default 0.90)\n"
     "\n"},
    {"analyse",
     "  varanto-runs analyse [VARANTO_OPTION]... STUDY_FILE\n"
     "    The analysis of what the study directory holds, by varanto with its\n"
     "    options (see varanto --help; -d is always the study directory). The\n"
     "    visual test files are written only when -r or -q asks for them.\n"
     "\n"},
    {"export",
     "  varanto-runs export [-o FILE] STUDY_FILE\n"
     "  varanto-runs export [-o FILE] -r SAVEFILE...\n"
     "    The saved runs as one CSV table: a row per run, measure, instance and\n"
     "    statistic.\n"
     "  -o FILE            write the table to FILE (default, and \"-\": standard\n"
     "                     output)\n"
     "  -r                 the operands are saved run data files\n"
     "\n"},
    {"design",
     "  varanto-runs design [--json] STUDY_FILE\n"
     "    The design a study file describes, without running anything: its\n"
     "    experiments and, for a fraction, generators, defining relation,\n"
     "    resolution and alias chains.\n"
     "  --json             as one JSON document\n"
     "\n"},
};

// Printed in the full help only. Its last empty line sets the introduction apart from the
// "Commands:" heading.
const char kHead[] =
    "Usage: varanto-runs COMMAND [OPTION]... OPERAND...\n"
    "Runs simulation studies of 2^k r factorial designs, and collects, checks,\n"
    "reports and exports their saved runs. \"varanto-runs COMMAND --help\" shows\n"
    "one command.\n"
    "\n";

// Follows the empty line that ends the last command's part, so it starts without one. It is the
// last thing printed in both forms, and must therefore hold for every command; where a status
// means something different for check and study, the line names them.
const char kTail[] =
    "Options of every command:\n"
    "  -h                 print the short usage text and exit\n"
    "  --help             print this help (after COMMAND: the command's) and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Output files:\n"
    "  Where a FILE is asked for, \"-\" is standard output. A regular file is\n"
    "  replaced only once it is whole; a device, a named pipe or a socket is\n"
    "  written in place, and a symbolic link is followed and stays a link.\n"
    "\n"
    "Exit status:\n"
    "  0  success (check: precise enough; study: the stopping rule held)\n"
    "  1  a failure, explained on standard error\n"
    "  2  a usage error\n"
    "  3  check: not precise enough yet; study: stopped at maxruns with the\n"
    "     stopping rule not met\n";

}  // namespace

// Looks through the table from the top and stops at the first match: "export" is compared with
// eight other names before it is found as the ninth entry. A prefix such as "exp", another case
// such as "Export", or an empty string matches nothing.
bool printCommandHelp(const std::string& command) {
  for (const CommandHelp& c : kHelp) {
    // The comparison is between a std::string and a C string, so it is by content and not by
    // address.
    if (command != c.name) continue;
    std::fputs("Usage:\n", stdout);
    std::fputs(c.text, stdout);
    std::fputs(kTail, stdout);
    return true;
  }
  // Nothing has been written at this point, so the caller can print a message of its own without
  // half a help text before it.
  return false;
}

// Writes the parts in table order between the introduction and the closing text, with no test of
// any name.
void printFullHelp() {
  std::fputs(kHead, stdout);
  std::fputs("Commands:\n", stdout);
  for (const CommandHelp& c : kHelp) std::fputs(c.text, stdout);
  std::fputs(kTail, stdout);
}
