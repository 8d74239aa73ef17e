// Writes the seed corpora of the fuzz targets: the example study's design
// file and run files, run records built with RunRecordWriter (sound, with
// duplicates, with stray bytes, cut, with an overlong name), measure
// configuration files, study files and replications' text output.
//
//   make_seeds SOURCE_DIR CORPUS_DIR
//
// reads SOURCE_DIR/examples/storage and writes CORPUS_DIR/<target>/<seed>.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "measurement/run_record.h"

namespace {

// Root of the output tree; main sets it before the first call of seed.
std::string corpus;

// Reports errno as it stands, so callers clear it before their file operation; otherwise an older
// error could be named as the cause.
[[noreturn]] void die(const std::string& path, const char* what) {
  std::fprintf(stderr, "make_seeds: %s: %s: %s\n", path.c_str(), what,
               errno != 0 ? std::strerror(errno) : "I/O error");
  std::exit(1);
}

std::string readWhole(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) die(path, "cannot open");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) die(path, "cannot read");
  return s.str();
}

// Writes one corpus file, replacing an old one. The stream creates the file but not its directory,
// so CORPUS_DIR/<target> must exist beforehand.
void seed(const std::string& target, const std::string& name,
          const std::string& bytes) {
  const std::string path = corpus + "/" + target + "/" + name;
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test, so that a failed flush also counts as a failed write.
  out.close();
  if (out.fail()) die(path, "cannot write");
}

// Three runs of every kind of entry, the names the run reader target's
// configuration knows among them.
std::string threeRuns() {
  std::string bytes;
  for (uint32_t run = 1; run <= 3; ++run) {
    // The first delay value follows the run (1.5, 3, 4.5), so records of different runs can be
    // told apart. Sample indices have gaps (0, 2, 7), one name is empty, and the two histograms
    // differ in length.
    RunRecordWriter(run)
        .addAvg("delay", {{0, 1.5 * run}, {2, 2.5}, {7, 0.5}})
        .addAvg("", {{1, -1.0}})
        .addDst("size", 0.5, 0.0, {{0, {0.25, 0.5, 0.25}}, {1, {1.0}}}, 3)
        .appendTo(bytes);
  }
  return bytes;
}

// Records whose names have no zero byte, or bytes after it.
std::string rawNames() {
  std::string bytes;
  // The explicit length 7 keeps the zero byte and the "xy" after it; built from the literal alone,
  // the name would end at "size".
  RunRecordWriter(9)
      .addAvgRawName("delay", {{0, 4.0}})
      .addDstRawName(std::string("size\0xy", 7), 1.0, -1.0, {{1, {0.5, 0.5}}})
      .appendTo(bytes);
  RunRecordWriter(10).appendTo(bytes);  // no entries: 12 bytes
  return bytes;
}

void runSeeds(const std::string& example) {
  const std::string runs = threeRuns();
  std::string duplicates = runs;
  // Run 2 is already in runs with a first delay of 3; the different value 9 shows which of the two
  // records a reader kept. Run 4 is new and follows the duplicate, so reading has to go on past
  // it.
  RunRecordWriter(2).addAvg("delay", {{0, 9.0}}).appendTo(duplicates);
  RunRecordWriter(4).addAvg("delay", {{0, 8.0}}).appendTo(duplicates);
  // Five bytes take the last record's closing four-byte count of distribution entries and one byte
  // of its only sample. The records before it, the duplicate included, stay whole.
  const std::string cut = duplicates.substr(0, duplicates.size() - 5);
  std::string overlong = runs;
  // One byte over the longest name, 1024, that layoutOf accepts. The sound records come first, so
  // there is something to keep before the damage.
  RunRecordWriter(5)
      .addAvgRawName(std::string(1025, 'n'), {{0, 1.0}})
      .appendTo(overlong);
  // Two bytes are too few for a run identifier, so they count as stray bytes and not as a damaged
  // record.
  const std::string stray = runs + "\x01\x02";

  // Reader target: a mode byte, then the records.
  struct {
    const char* name;
    char mode;
    // A reference avoids copying the inputs. The temporary from rawNames() lives as long as the
    // array, because it is bound directly in the braced initializer.
    const std::string& bytes;
  } const reads[] = {
      {"example-recover", 1, example},
      {"example-copy", 4, example},
      {"runs-relevant", 0, runs},
      {"runs-relevant-copy", 4, runs},
      {"runs-only-avg", 2, runs},
      {"duplicates-copy", 5, duplicates},
      {"cut-copy", 6, cut},
      {"overlong", 1, overlong},
      {"raw-names-copy", 4, rawNames()},
      {"stray", 0, stray},
  };
  for (const auto& r : reads) {
    // The count constructor makes a one-byte string even for mode 0, which a C string would drop.
    seed("run_reader_fuzz", r.name, std::string(1, r.mode) + r.bytes);
  }

  // Analysis loading target: the file itself, here with records of one
  // layout and then one of another.
  std::string layouts = runs;
  // Run numbers go on from 6, clear of the 1 to 3 in runs, so none of these records is a
  // duplicate. Run 6 has delays 9 and 15.
  for (uint32_t run = 6; run < 9; ++run) {
    RunRecordWriter(run)
        .addAvg("delay", {{0, run * 1.5}, {3, run * 2.5}})
        .addAvg("thr", {{0, 1.0}})
        .appendTo(layouts);
  }
  // Differs from runs 6 to 8 too: no thr entry, and delay at index 3 only.
  RunRecordWriter(9).addAvg("delay", {{3, 7.0}}).appendTo(layouts);
  seed("response_reader_fuzz", "example", example);
  seed("response_reader_fuzz", "layouts", layouts);
  seed("response_reader_fuzz", "duplicates-cut", cut);
  seed("response_reader_fuzz", "raw-names", rawNames());

  // Repair target: the file itself.
  seed("repair_fuzz", "example", example);
  // In a file from make_storage_study the last run ends in a histogram block of 84 bytes (4 + 8 *
  // 10), so the cut falls among its bin values.
  seed("repair_fuzz", "example-cut", example.substr(0, example.size() - 40));
  seed("repair_fuzz", "duplicates-cut", cut);
  seed("repair_fuzz", "overlong", overlong);
  seed("repair_fuzz", "stray", stray);
  seed("repair_fuzz", "raw-names", rawNames());
}

void designSeeds(const std::string& example) {
  seed("design_fuzz", "example", example);
  // No factors leave 2^0 = 1 experiment, hence the single file.
  seed("design_fuzz", "no-factors",
       "savefile_dir data\nresponse_var thr\nnum_pr_factors 0\nonly.sav\n");
  // Covers free layout: two settings on one line, comments, and factors named in another order.
  // The four files are the 2^2 combinations.
  seed("design_fuzz", "two-factors",
       "# two factors\nsavefile_dir data response_var delay\n"
       "num_pr_factors 2 a b\n"
       "e1.sav a 0 b 0\ne2.sav b 0 a 1 # levels in any order\n"
       "e3.sav a 0 b 1\ne4.sav a 1 b 1\n");
  // Five factors less two generators give 2^(5-2) = 8 experiments. With level 0 as -1 and 1 as +1,
  // each line obeys both generators: e2 has a = 1, b = 0, c = 0, so d = 0 and e = 1. A changed
  // level must keep this true.
  seed("design_fuzz", "fraction",
       "savefile_dir data\nresponse_var thr\ngenerator d = a*b\n"
       "generator e = -a*c\nnum_pr_factors 5 a b c d e\n"
       "e1.sav a 0 b 0 c 0 d 1 e 0\ne2.sav a 1 b 0 c 0 d 0 e 1\n"
       "e3.sav a 0 b 1 c 0 d 0 e 0\ne4.sav a 1 b 1 c 0 d 1 e 1\n"
       "e5.sav a 0 b 0 c 1 d 1 e 1\ne6.sav a 1 b 0 c 1 d 0 e 0\n"
       "e7.sav a 0 b 1 c 1 d 0 e 1\ne8.sav a 1 b 1 c 1 d 1 e 0\n");
}

void configurationSeeds() {
  seed("measure_config_fuzz", "collection",
       "# runs of one experiment\nsave runs.dat\nminruns 3\nmaxruns 30\n"
       "s delay 0 out 0.95 check 0.95 0.1\n");
  seed("measure_config_fuzz", "every-statistic",
       "save r.dat header h trailer t\n"
       "s delay 2 out 0.9 s delay 0 check 0.9 0.05\n"
       "d size 0 pmf out 0.9\nd size 0 cdf check 0.95 0.2\n"
       "d size 1 mean out 0.9 check 0.9 0.1\nd size 1 median out 0.5\n"
       "d size 3 q95 check 0.99 1e-3\nd size 3 q99 out 0.99\n");
  // Gives minruns twice and the same measure twice with different requests, along with a negative
  // maxruns.
  seed("measure_config_fuzz", "replaced",
       "minruns 2 minruns 4 maxruns -1\ns a;b 1 out 0.9\ns a;b 1 check 1 2\n");
}

void studySeeds() {
  seed("study_file_fuzz", "complete",
       "# a storage study\ndirectory runs\nresponse_var resp_time\n"
       "factor cache 1 8\nfactor disks 4 12\nfactor sched fifo deadline\n"
       "measures measures.conf\ntarget 0.05\nslurm --time=5 -p short\n"
       "command ./sim --cache {cache} --disks={disks} {sched} --seed {seed} "
       "-o {out} # note\n");
  seed("study_file_fuzz", "no-factors",
       "directory r response_var x measures m\ncommand p {seed}\n");
  // The two generators are spaced differently on purpose of coverage: "d = a*b" and "e=-a * c".
  seed("study_file_fuzz", "fraction",
       "directory r\nresponse_var x\nmeasures m\nfactor a 0 1\n"
       "factor b 0 1\nfactor c 0 1\nfactor d lo hi\nfactor e 1 2\n"
       "generator d = a*b\ngenerator e=-a * c\nfoldover\ncommand p {seed}\n");
  // Seven factors in 8 runs with no generators given, so the fraction has to be chosen from the
  // run count; the next seed asks by resolution instead.
  seed("study_file_fuzz", "catalogue",
       "directory r\nresponse_var x\nmeasures m\nfactor a 0 1\n"
       "factor b 0 1\nfactor c 0 1\nfactor d 0 1\nfactor e 0 1\n"
       "factor f 0 1\nfactor g 0 1\nruns 8\nfoldover c\ncommand p\n");
  seed("study_file_fuzz", "resolution",
       "directory r\nresponse_var x\nmeasures m\nfactor a 0 1\n"
       "factor b 0 1\nfactor c 0 1\nfactor d 0 1\nfactor e 0 1\n"
       "resolution 4\ncommand p\n");
  // Names a factor that is not declared, {b}, and leaves the brace of {a open.
  seed("study_file_fuzz", "unknown-placeholder",
       "directory r\nresponse_var x\nmeasures m\nfactor a 0 1\n"
       "command p {b} {a\n");
  seed("replication_output_fuzz", "text",
       "# queue_sim rate 0.9\nresp_time 0 4.07\nwait 0 3.07\n"
       "resp_time 1 2.5e1\n\nresp_hist 0 0.5 0 0.1 0.6 0.3\n"
       "resp_hist 2 0.5 0 1 0 0\n");
  // Holds a repeated measure and index, a histogram without any fractions, and an index and a
  // value that are not ordinary numbers.
  seed("replication_output_fuzz", "malformed",
       "resp 0 1\nresp 0 2\nsize 0 0.5 0\nresp x nan\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds SOURCE_DIR CORPUS_DIR\n");
    return 2;
  }
  const std::string storage = std::string(argv[1]) + "/examples/storage";
  // Must come before the calls below, since seed builds its paths from it.
  corpus = argv[2];
  designSeeds(readWhole(storage + "/study.design"));
  runSeeds(readWhole(storage + "/data/c1g_d4_fifo.sav"));
  configurationSeeds();
  studySeeds();
  return 0;
}
