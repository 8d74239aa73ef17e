// A small simulation of a web server for the screening example
// (examples/screening/study.conf): requests arrive in a Poisson stream and
// wait in one first-come-first-served queue for one server. Seven settings
// may change the mean response time, and the screening is to find which:
//
//   web_sim --rate R --cache on|off --disk hdd|ssd --cores 1|2
//           --compress on|off --log quiet|verbose --nodelay on|off --seed N
//
// A request's service time is exponential: 0.4 ms of work, plus, on a cache
// miss (every request without the cache, one in ten with it), a disk read
// of 0.8 ms (hdd) or 0.15 ms (ssd); compression adds 0.1 ms, verbose logging
// 0.02 ms; two cores make the work 1.8 times as fast. The Nagle setting
// (nodelay) changes nothing here. One run simulates 20000 requests after
// 2000 of warm-up (Lindley's recursion) and prints
//
//   resp_time 0 MEAN        mean response time (waiting + service), ms
//
// The generator is seeded with N: common random numbers across experiments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "web_sim: %s\nusage: web_sim --rate R --cache on|off --disk "
               "hdd|ssd --cores 1|2 --compress on|off --log quiet|verbose "
               "--nodelay on|off --seed N\n",
               why.c_str());
  std::exit(2);
}

// Whether `value` is `yes` or `no`; anything else is a usage error.
bool choice(const std::string& name, const char* value, const char* yes,
            const char* no) {
  if (std::strcmp(value, yes) == 0) return true;
  if (std::strcmp(value, no) != 0) {
    usage(name + " is " + yes + " or " + no + ", not " + value);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 0;
  bool cache = false, ssd = false, twoCores = false, compress = false,
       verbose = false;
  long seed = -1;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) usage("an option lacks its value");
    const std::string name = argv[i];
    const char* v = argv[i + 1];
    if (name == "--rate") {
      rate = std::atof(v);
    } else if (name == "--cache") {
      cache = choice(name, v, "on", "off");
    } else if (name == "--disk") {
      ssd = choice(name, v, "ssd", "hdd");
    } else if (name == "--cores") {
      twoCores = choice(name, v, "2", "1");
    } else if (name == "--compress") {
      compress = choice(name, v, "on", "off");
    } else if (name == "--log") {
      verbose = choice(name, v, "verbose", "quiet");
    } else if (name == "--nodelay") {
      choice(name, v, "on", "off");
    } else if (name == "--seed") {
      seed = std::atol(v);
    } else {
      usage("unknown option " + name);
    }
  }
  if (seed < 0 || !(rate > 0)) usage("--rate and --seed are needed");

  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  std::exponential_distribution<double> unit(1.0);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  const double speed = twoCores ? 1.8 : 1.0;
  const double miss = ssd ? 0.15 : 0.8;
  const long warmup = 2000;
  const long requests = 20000;
  double wait = 0;  // the next request's waiting time
  double total = 0;
  for (long n = 0; n < warmup + requests; ++n) {
    double work = 0.4 + (compress ? 0.1 : 0.0) + (verbose ? 0.02 : 0.0);
    const bool hit = cache && u01(rng) < 0.9;
    if (!hit) work += miss;
    const double service = unit(rng) * work / speed;
    if (n >= warmup) total += wait + service;
    const double gap = unit(rng) / rate;
    wait = std::max(0.0, wait + service - gap);
  }
  std::printf("resp_time 0 %.9g\n", total / requests);
  return 0;
}
