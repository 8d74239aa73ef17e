// The synthetic model of the coverage benchmark: a response of three factors
// with known effects, whose shared random draw moves one factor's effect.
//
//   coverage_model STUDY SEED A B C     (A, B, C: -1 or 1)
//
// prints "resp 0 Y" with
//
//   Y = 10 + 2 A + 1 B + 0.5 C + 0.25 A B + (1 + 0.8 A) Z + E
//
// Z ~ N(0, 1) is drawn from STUDY and SEED alone: the shared stream of the
// replication, the same in every experiment of one seed (as the arrival
// times of a queue are), scaled by A as an arrival rate scales it. E ~ N(0,
// 0.5^2) is drawn from STUDY, SEED and the experiment: the draws that no two
// experiments share. STUDY keeps the studies of the benchmark apart.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A standard normal draw from the stream `state` (Box-Muller).
double normal(uint64_t state) {
  const double u1 = (static_cast<double>(splitmix(state) >> 11) + 0.5) * 0x1p-53;
  const double u2 = static_cast<double>(splitmix(state) >> 11) * 0x1p-53;
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: coverage_model STUDY SEED A B C\n");
    return 2;
  }
  const uint64_t study = std::strtoull(argv[1], nullptr, 10);
  const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const double a = std::atof(argv[3]);
  const double b = std::atof(argv[4]);
  const double c = std::atof(argv[5]);
  const uint64_t shared = study << 32 ^ seed;
  const uint64_t cell = static_cast<uint64_t>((a > 0) | (b > 0) << 1 |
                                              (c > 0) << 2);
  const double z = normal(shared);
  const double e = 0.5 * normal(shared ^ (cell + 1) * 0xd6e8feb86659fd93ULL);
  const double y =
      10 + 2 * a + 1 * b + 0.5 * c + 0.25 * a * b + (1 + 0.8 * a) * z + e;
  std::printf("resp 0 %.17g\n", y);
  return 0;
}
