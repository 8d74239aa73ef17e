// The rule by which the Slurm executor chooses how many replications each
// task of an array runs, from the time replications take and the time the
// cluster takes to start a task: no cluster needed.

#include <cmath>
#include <limits>

#include "gtest/gtest.h"
#include "runs/slurm_executor.h"
#include "runs/slurm_task.h"

namespace {

// Each row: a replication's mean time and the start cost, in seconds, and
// the count that makes a task live at least four times its start cost,
// worked out by hand (the smallest n with n * replication >= 4 * start),
// with times that binary fractions hold exactly.
TEST(ReplicationsPerTask, ATaskLivesFourTimesItsStartCost) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double replication;
    double start;
    size_t expected;
  };
  const Case cases[] = {
      {2.0, 0.5, 1},       // 2 s >= 4 x 0.5 s: one is enough
      {4.0, 0.25, 1},      // far longer than a start
      {1.0, 0.5, 2},       // exactly twice
      {0.5, 0.5, 4},       // as long as a start: four
      {0.25, 0.5, 8},
      {0.75, 0.5, 3},      // 2 / 0.75 = 2.67: the next whole count
      {0.5, 0.625, 5},     // 2.5 / 0.5 = 5 exactly
      {0.015625, 1.0, 256},
      {0.00390625, 1.0, 1000},  // 1024 wanted, 1000 at most
      {1e-9, 1.0, 1000},
      {0.0, 1.0, 1},       // nothing known yet
      {1.0, 0.0, 1},
      {-1.0, 1.0, 1},
      {nan, 1.0, 1},
      {1.0, nan, 1},
      {inf, 1.0, 1},
      {1.0, inf, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.replication) + " s a replication, " +
                 std::to_string(c.start) + " s a start");
    EXPECT_EQ(chooseReplicationsPerTask(c.replication, c.start), c.expected);
  }
  EXPECT_EQ(kMaxReplicationsPerTask, 1000u);
}

// The queue's answer as squeue gives it after the tasks still pending of an
// array were cancelled: one record of them all, "N/A" for its task, between
// the running tasks. Every line after it still counts.
TEST(QueueAnswer, ALineOfNoSingleTaskHidesNoOther) {
  const QueueStates states = readQueueStates(
      "2488 0 RUNNING\n"
      "2488 N/A CANCELLED\n"
      "2488 31 RUNNING\n"
      "2490 2 COMPLETED\n"
      "\n"
      "2491 7\n"
      "2492 99999999999999999999999 RUNNING\n");
  const QueueStates expected = {{{"2488", 0}, "RUNNING"},
                                {{"2488", 31}, "RUNNING"},
                                {{"2490", 2}, "COMPLETED"}};
  EXPECT_EQ(states, expected);
}

}  // namespace
