#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "analysis/outputs.h"
#include "analysis/varanto.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/memory_limit.h"
#include "measurement/stat.h"

namespace {

constexpr int kStatusDone = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;
// The report was printed, but the experiments held unequal numbers of runs:
// the paired analysis left some out, or the pooled one took r as their
// harmonic mean.
constexpr int kStatusUnequalRuns = 4;
// Returned by readOptions when the analysis is to run.
constexpr int kContinue = -1;

struct Settings {
  std::string configFileName;
  double cl = 0.9;
  std::string residualFile = "response.dat";
  std::string quantileFile = "quantile.dat";
  std::string rVar;
  std::string dataDir;
  bool molModel = false;
  bool verbose = false;
  bool id_valid = false;
  uint32_t id_run = 0;
  OutputSettings outputs;
  // --responses: several responses in one pass, or every averaged one.
  bool manyResponses = false;
  bool allResponses = false;
  // -r or -q was given.
  bool visualNamed = false;
  // The visual test files of a single response are written without -r or
  // -q (varanto's own default), or only when one of them asks (analyse).
  bool visualByDefault = true;
  // -o NAME:ID: the report's first line names the instance.
  std::string reportName;
  std::vector<ResponseChoice> responses;
  // --paired or --pooled: the error model asked for; without either, the
  // design file's (pooled unless it says "error_model paired").
  enum class Model { kDesign, kPaired, kPooled } model = Model::kDesign;
};

// Set when a report was made from experiments of unequal run counts.
bool unequalRuns = false;

// The instance identifier of -n: a whole number from 0 to 4294967295 in
// decimal digits, the whole argument. False for anything else.
bool readInstance(const char* text, uint32_t& id) {
  const char* end = text + std::strlen(text);
  uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text, end, v);
  if (end == text || ec != std::errc() || ptr != end) return false;
  id = v;
  return true;
}

// Writes the usage error of option `letter` whose argument `value` is not
// `what`; returns the status of a usage error.
int badValue(char letter, const char* value, const char* what) {
  fprintf(stderr, "varanto: option -%c: '%s' is not %s\n", letter, value,
          what);
  return kStatusUsage;
}

int usageError() {
  printUsage();
  return kStatusUsage;
}

// The long options, which have no letter: getopt_long returns these.
enum LongOption {
  kJson = 256,
  kCsv,
  kPlot,
  kHtml,
  kExactT,
  kResponses,
  kPaired,
  kPooled,
  kHelp,
  kVersion
};

// A long option's FILE or DIR; false, with a usage error written, when it
// is empty.
bool takeName(const char* option, std::string& name) {
  if (*optarg == '\0') {
    fprintf(stderr, "varanto: --%s needs a name\n", option);
    return false;
  }
  name = optarg;
  return true;
}

// The responses of --responses: "all", or items separated by commas (a
// NAME taking the instance of -n, 0 without it). False, with the usage
// error written, for an item that names none.
bool readResponseList(const std::string& list, Settings& s) {
  if (list == "all") {
    s.allResponses = true;
    return true;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma - start);
    ResponseChoice asked;
    if (!parseResponseItem(item, s.id_valid ? s.id_run : 0, asked)) {
      fprintf(stderr,
              "varanto: --responses: '%s' is not NAME, NAME:ID or "
              "NAME:ID:STAT (STAT one of mean, median, q95, q99)\n",
              item.c_str());
      return false;
    }
    s.responses.push_back(asked);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// -o NAME:ID, as --responses reads it: the averaged measure NAME, instance
// ID, as -o NAME -n ID asks for it, but with a report whose first line says
// NAME:ID. False, with the usage error written, when -n names another
// instance.
bool readInstanceOfResponse(Settings& s) {
  ResponseChoice asked;
  if (s.rVar.find(':') == std::string::npos ||
      responseOf(s.rVar).isStatistic() ||
      !parseResponseItem(s.rVar, 0, asked)) {
    return true;
  }
  if (s.id_valid && s.id_run != asked.id) {
    fprintf(stderr,
            "varanto: -o %s and -n %u name two instances of %s\n",
            s.rVar.c_str(), s.id_run, asked.measure.c_str());
    return false;
  }
  s.reportName = s.rVar;
  s.rVar = asked.measure;
  s.id_valid = true;
  s.id_run = asked.id;
  s.outputs.results.instance = asked.id;
  return true;
}

// Reads the options and the operand into `s`. Returns an exit status when
// the process is to end (usage text printed), or kContinue.
int readOptions(int argc, char** argv, Settings& s) {
  static const option kLongOptions[] = {
      {"json", required_argument, nullptr, kJson},
      {"csv", required_argument, nullptr, kCsv},
      {"plot", required_argument, nullptr, kPlot},
      {"html", required_argument, nullptr, kHtml},
      {"exact-t", no_argument, nullptr, kExactT},
      {"responses", required_argument, nullptr, kResponses},
      {"paired", no_argument, nullptr, kPaired},
      {"pooled", no_argument, nullptr, kPooled},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  std::string responseList;
  OutputSettings& out = s.outputs;
  int opt;
  while ((opt = getopt_long(argc, argv, "hc:r:q:o:d:mn:v", kLongOptions,
                            nullptr)) != -1) {
    switch (opt) {
      case 'h':
        printUsage();
        return kStatusDone;
      case 'c':
        if (!readConfidenceLevel(optarg, s.cl)) {
          return badValue('c', optarg,
                          "a confidence level (a number strictly between 0 "
                          "and 1)");
        }
        break;
      case 'r':
        s.residualFile = optarg;
        s.visualNamed = true;
        break;
      case 'q':
        s.quantileFile = optarg;
        s.visualNamed = true;
        break;
      case 'o':
        s.rVar = optarg;
        break;
      case 'd':
        s.dataDir = optarg;
        break;
      case 'm':
        s.molModel = true;
        break;
      case 'n':
        if (!readInstance(optarg, s.id_run)) {
          return badValue('n', optarg,
                          "an instance identifier (a whole number from 0 "
                          "to 4294967295)");
        }
        s.id_valid = true;
        break;
      case 'v':
        s.verbose = true;
        break;
      case kJson:
        if (!takeName("json", out.jsonFile)) return usageError();
        break;
      case kCsv:
        if (!takeName("csv", out.csvFile)) return usageError();
        break;
      case kPlot:
        if (!takeName("plot", out.plotDir)) return usageError();
        break;
      case kHtml:
        if (!takeName("html", out.htmlFile)) return usageError();
        break;
      case kExactT:
        out.results.exactT = true;
        break;
      case kResponses:
        if (!takeName("responses", responseList)) return usageError();
        s.manyResponses = true;
        break;
      case kPaired:
        s.model = Settings::Model::kPaired;
        break;
      case kPooled:
        s.model = Settings::Model::kPooled;
        break;
      case kHelp:
        printHelp();
        return kStatusDone;
      case kVersion:
        printf("varanto %s\n", kVarantoVersion);
        return kStatusDone;
      default:  // getopt has written its diagnostic
        printUsage();
        return kStatusUsage;
    }
  }
  if (argc - optind != 1) {
    printUsage();
    return kStatusUsage;
  }
  if (s.manyResponses && !readResponseList(responseList, s)) {
    return kStatusUsage;
  }
  if (!s.manyResponses && !readInstanceOfResponse(s)) return kStatusUsage;
  s.configFileName = argv[optind];
  out.results.designFile = s.configFileName;
  out.results.cl = s.cl;
  if (s.id_valid) out.results.instance = s.id_run;
  return kContinue;
}

void progress(bool verbose, const char* message) {
  if (verbose) puts(message);
}

// Sets the error model of `cfg`, whose design file has been read.
void chooseModel(config& cfg, const Settings& s) {
  switch (s.model) {
    case Settings::Model::kDesign:
      cfg.setPaired(cfg.designAsksPaired());
      break;
    case Settings::Model::kPaired:
      cfg.setPaired(true);
      break;
    case Settings::Model::kPooled:
      cfg.setPaired(false);
      break;
  }
}

// What runSteps is doing, for the message of a failure that cannot say
// it itself (memory running out).
const char* currentStep = "starting";

// The steps from the sign table to the report, on the loaded response of
// instance `id` (the first instance unless `byId`).
void analyseLoaded(config& cfg, const Settings& s, bool byId, uint32_t id) {
  currentStep = "completing the sign table";
  progress(s.verbose, "Complete matrix...");
  cfg.completeMatrix();
  currentStep = "computing the effects";
  progress(s.verbose, "Comp effects...");
  cfg.compEffects(s.molModel, byId, id);
  currentStep = "allocating the variation";
  progress(s.verbose, "Comp squares...");
  cfg.compSquares(byId, id);
  currentStep = "printing the report";
  progress(s.verbose, "Print data...");
  cfg.exactQuantile = s.outputs.results.exactT;
  cfg.reportName = s.manyResponses ? "" : s.reportName;
  cfg.printOutput(s.cl);
  if (cfg.hasUnequalCounts() || cfg.getRunsLeftOut() > 0) unequalRuns = true;
}

void runSteps(config& cfg, const Settings& s) {
  currentStep = "reading the design file";
  progress(s.verbose, "Parsing config file...");
  cfg.parseConfigFile(s.configFileName, s.rVar, s.dataDir);
  chooseModel(cfg, s);
  currentStep = "loading the saved run data files";
  progress(s.verbose, "Loadnig data...");
  cfg.keepOnlySelected(s.id_valid, s.id_run);
  cfg.loadData();
  analyseLoaded(cfg, s, s.id_valid, s.id_run);
  if (s.visualByDefault || s.visualNamed) {
    currentStep = "writing the visual test files";
    progress(s.verbose, "Saving data for visual tests...");
    cfg.saveVerifyData(s.residualFile, s.quantileFile, s.id_valid, s.id_run);
  }
  currentStep = "writing the results beside the report";
  writeOutputs(cfg, s.outputs);
}

// The steps for every response of --responses: the files are read once,
// then each response is analysed as if it alone had been asked for. Standard
// output holds each response's report after a line "== LABEL ==", the
// reports separated by an empty line; the visual test files (written only
// when -r or -q is given), the CSV and the figures of each get names of
// their own (responseOutputName), and the JSON file holds one document whose
// array "responses" holds theirs.
void runManySteps(config& cfg, const Settings& s) {
  currentStep = "reading the design file";
  progress(s.verbose, "Parsing config file...");
  cfg.setResponses(s.responses, s.allResponses);
  cfg.parseConfigFile(s.configFileName, s.rVar, s.dataDir);
  chooseModel(cfg, s);
  // The report, the JSON and the CSV need no sample kept, unless the runs
  // are paired; the figures do.
  if (!s.visualNamed && s.outputs.plotDir.empty() &&
      s.outputs.htmlFile.empty() && !cfg.isPaired()) {
    cfg.summariseResponses(s.molModel);
  }
  currentStep = "loading the saved run data files";
  progress(s.verbose, "Loadnig data...");
  cfg.loadData();
  if (cfg.getResponses().empty()) {
    throw DesignFailure(s.configFileName +
                            ": no instance of an averaged measure is held by "
                            "every experiment",
                        EINVAL);
  }
  std::optional<ManyResponsesJson> json;
  if (!s.outputs.jsonFile.empty()) json.emplace(s.outputs.jsonFile);
  // The JSON and CSV files are written on a thread of their own while the
  // next response is analysed, unless one of them is standard output, which
  // takes them between the reports, or figures are drawn.
  const bool threaded = s.outputs.jsonFile != "-" &&
                        s.outputs.csvFile != "-" && s.outputs.plotDir.empty() &&
                        s.outputs.htmlFile.empty();
  ResponseOutputs outputs(json ? &*json : nullptr, threaded);
  for (size_t n = 0; n < cfg.getResponses().size(); ++n) {
    const ResponseChoice asked = cfg.getResponses()[n];
    const std::string label = asked.label();
    cfg.selectResponse(n);
    if (n > 0) putchar('\n');
    printf("== %s ==\n", label.c_str());
    analyseLoaded(cfg, s, asked.byId, asked.id);
    // Two files of every sample per response: only when -r or -q asks.
    if (s.visualNamed) {
      currentStep = "writing the visual test files";
      progress(s.verbose, "Saving data for visual tests...");
      cfg.saveVerifyData(responseOutputName(s.residualFile, label, false),
                         responseOutputName(s.quantileFile, label, false),
                         asked.byId, asked.id);
    }
    currentStep = "writing the results beside the report";
    OutputSettings own = s.outputs;
    own.jsonFile.clear();
    if (!own.csvFile.empty()) {
      own.csvFile = responseOutputName(own.csvFile, label, false);
    }
    if (!own.plotDir.empty()) {
      own.plotDir = responseOutputName(own.plotDir, label, true);
    }
    if (!own.htmlFile.empty()) {
      own.htmlFile = responseOutputName(own.htmlFile, label, false);
    }
    if (own.any() || json) {
      outputs.add(computeResults(cfg, own.results, false), own);
    }
  }
  outputs.finish();
  if (json) {
    OutputFailure failure;
    if (!json->finish(failure)) throw DesignFailure(failure.cause, failure.err);
  }
}

// Ends a failed run: the cause on standard error, then the system error
// report of `err`.
int terminate(const std::string& cause, int err) {
  if (!cause.empty()) fprintf(stderr, "varanto: %s\n", cause.c_str());
  errno = err;
  perror("Terminated");
  return kStatusFailed;
}

// What a failing library object can say about itself beyond its name and
// number, and the system error behind it. An Input's file has already been
// named where it failed, so it adds nothing here.
int objectFailure(const Object& o) {
  std::string cause;
  int err = 0;
  if (const Input* in = dynamic_cast<const Input*>(&o)) {
    err = in->getFailureErrno();
  } else if (const Metrics* m = dynamic_cast<const Metrics*>(&o)) {
    cause = m->getFailure();
  } else if (const Configuration* c = dynamic_cast<const Configuration*>(&o)) {
    cause = c->getFailure();
  }
  return terminate(cause, err != 0 ? err : EINVAL);
}

// Runs the seven steps on `cfg` and reports a failure. Returns the exit
// status.
int analyse(config& cfg, const Settings& settings) {
  try {
    if (settings.manyResponses) {
      runManySteps(cfg, settings);
    } else {
      runSteps(cfg, settings);
    }
  } catch (const DesignFailure& f) {
    return terminate(f.what(), f.getErrno());
  } catch (const Object& o) {
    printf("Exception raised by the instance #%d of class %s. ",
           static_cast<int>(o.getId()), o.getName().c_str());
    return objectFailure(o);
  } catch (const std::bad_alloc&) {
    return terminate(std::string("out of memory while ") + currentStep, ENOMEM);
  } catch (const std::exception& e) {
    return terminate(e.what(), EINVAL);
  }
  // The report is the product of the run: a short one is a failure.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    const int err = errno != 0 ? errno : EIO;
    return terminate("cannot write the report to standard output", err);
  }
  if (unequalRuns) {
    fprintf(stderr,
            "varanto: the experiments hold unequal numbers of runs: the "
            "report above is not that of a balanced design (exit status "
            "%d)\n",
            kStatusUnequalRuns);
    return kStatusUnequalRuns;
  }
  return kStatusDone;
}

}  // namespace

void printUsage() {
  puts("usage: varanto:");
  puts("varanto path_config_file");
  puts("-c conf     use confidence level 'conf' (default = 0.90)");
  puts("-r name     save data for residual visual test");
  puts("-q name     save data for quantile visual test");
  puts("-o name     specify the response variable for analysis");
  puts("-d name     specify the directory of savefiles");
  puts("-m          use a moltiplicative model for analisys");
  puts("-n id\t    id run to use");
}

const char kVarantoVersion[] = VARANTO_VERSION;

void printHelp() {
  fputs(
      "Usage: varanto [OPTION]... DESIGN_FILE\n"
      "Analyses a 2^k r factorial design, or a fraction of one, from the saved run\n"
      "data files its design file names: the effect of every factor and\n"
      "interaction with its confidence interval and the share of the variation it\n"
      "explains. The report goes to standard output.\n"
      "\n"
      "Options:\n"
      "  -c CONF            the confidence level of the intervals, strictly between\n"
      "                     0 and 1 (default 0.90)\n"
      "  -o NAME            the response variable: the averaged measure NAME, or\n"
      "                     NAME:ID (its instance ID; the report's first line says\n"
      "                     NAME:ID), or NAME:ID:STAT (statistic STAT, one of mean,\n"
      "                     median, q95, q99, of the histograms of instance ID of\n"
      "                     the distribution measure NAME); default: the design\n"
      "                     file's response_var\n"
      "  -n ID              the instance ID of the response variable (default: the\n"
      "                     first one each experiment holds)\n"
      "  -d DIR             the folder of the saved run data files, instead of the\n"
      "                     design file's savefile_dir\n"
      "  -m                 the multiplicative model: every step works on log10 of\n"
      "                     the samples\n"
      "  -r FILE            the residual visual test file: predicted response and\n"
      "                     residual of every sample (default response.dat)\n"
      "  -q FILE            the quantile visual test file: normal quantile and\n"
      "                     residual of every sample (default quantile.dat)\n"
      "  -v                 say each step on standard output\n"
      "  --json=FILE        write the results as one JSON document\n"
      "  --csv=FILE         write the effects as a CSV table\n"
      "  --plot=DIR         draw the figures (SVG, with their data and gnuplot\n"
      "                     scripts) in DIR, created when missing\n"
      "  --html=FILE        write one self-contained HTML page of the results\n"
      "  --exact-t          Student's t quantiles computed exactly for the level and\n"
      "                     degrees of freedom, instead of the t table's\n"
      "  --responses=LIST   analyse several responses in one pass: \"all\" (every\n"
      "                     instance of every averaged measure), or NAME, NAME:ID\n"
      "                     and NAME:ID:STAT items separated by commas; the report\n"
      "                     of each follows a line \"== LABEL ==\"\n"
      "  --paired           the error model paired by run identifier: each effect's\n"
      "                     standard error from its estimates of every seed that\n"
      "                     all experiments hold (a study's own design file asks\n"
      "                     for it by \"error_model paired\")\n"
      "  --pooled           the pooled error model: one standard error for every\n"
      "                     effect, from the spread of each experiment's runs\n"
      "  -h                 print the short usage text and exit\n"
      "  --help             print this help and exit\n"
      "  --version          print the version and exit\n"
      "\n"
      "Output files:\n"
      "  Where a FILE is asked for, \"-\" is standard output. A regular file is\n"
      "  replaced only once it is whole; a device, a named pipe or a socket is\n"
      "  written in place, and a symbolic link is followed and stays a link. The\n"
      "  visual test files are written for a single response, and for several\n"
      "  only when -r or -q is given (named then by the response's label).\n"
      "\n"
      "Exit status:\n"
      "  0  the analysis is complete\n"
      "  1  a failure, explained on standard error\n"
      "  2  a usage error\n"
      "  4  the analysis is complete, but the experiments hold unequal run\n"
      "     counts (or seeds not shared by all of them), which it says\n",
      stdout);
}

int varantoMain(int argc, char** argv, bool visualByDefault) {
  // Memory that input asks for beyond what the machine has must fail as
  // std::bad_alloc, not be granted and then end the process by a kill.
  limitAddressSpace();
  Settings settings;
  settings.visualByDefault = visualByDefault;
  const int status = readOptions(argc, argv, settings);
  if (status != kContinue) return status;

  config cfg;
  // The process ends here, with the design still in memory: freeing it
  // would only delay the end. exit() flushes and closes the streams as a
  // return from main does.
  std::exit(analyse(cfg, settings));
}
