#ifndef VARANTO_RUNS_REPLICATION_OUTPUT_H_
#define VARANTO_RUNS_REPLICATION_OUTPUT_H_

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>

// What a replication delivered that is not a run: a malformed line of its
// text output, a damaged run record, no sample of the response variable.
class OutputError : public std::runtime_error {
 public:
  explicit OutputError(const std::string& what) : std::runtime_error(what) {}
};

// Turns the text output of a replication into one run record of run `run`.
// A line is one of
//
//   NAME ID VALUE                            an averaged sample
//   NAME ID BIN_SIZE LOWER_BOUND V1 ... VN   a histogram (N >= 1)
//   # ...                                    a comment
//
// with ID an unsigned 32-bit instance identifier and the other numbers
// finite reals; blank lines are passed over. The samples of one name form
// one entry, in the order of their first line; the histograms of one name
// must share their bin size, lower bound and number of values. A
// histogram's values are probabilities when they sum to 1 (within 1e-6, for
// the rounding of their text), stored as written; otherwise they are counts
// (or weights), and each is stored divided by their sum, so that the record
// holds the share of each bin either way. Throws OutputError "line N:
// reason" for any other line, for a second sample of one instance, for a
// negative bin value and for a histogram whose values sum to 0.
std::string recordFromText(std::istream& in, uint32_t run);

// Checks that `bytes` hold exactly one whole run record, of run `run`,
// holding an averaged sample of `responseVar`. Throws OutputError saying
// what is wrong.
void checkRecord(const std::string& bytes, uint32_t run,
                 const std::string& responseVar);

#endif  // VARANTO_RUNS_REPLICATION_OUTPUT_H_
