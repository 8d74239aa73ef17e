// The replication of the study runner's benchmark: prints one sample and
// ends, after sleeping SLEEP_MS milliseconds; the factor values after them
// are ignored.
//
//   trivial_replication SEED SLEEP_MS [VALUES...]
#include <time.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const long ms = argc > 2 ? std::atol(argv[2]) : 0;
  if (ms > 0) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
  }
  std::printf("resp 0 %ld\n", 10 + std::atol(argv[1]) % 7);
  return 0;
}
