// A small discrete-event simulation of a queueing system, the replication
// program of the example study (examples/queue/study.conf): customers arrive
// in a Poisson stream, wait in one queue and are served by one of several
// identical servers, exponential service times of mean 1. The queue is
// served first come first served (fifo) or shortest job first (sjf, not
// preemptive: the service time is known on arrival).
//
//   queue_sim --rate R --servers S --discipline fifo|sjf --seed N
//             [--customers C]
//
// One run simulates C customers (default 20000) after a warm-up of C/10,
// then prints its measures as text lines on standard output, the way
// varanto-runs study reads them:
//
//   resp_time 0 MEAN          mean response time (waiting + service)
//   wait 0 MEAN               mean time in the queue
//   in_system 0 MEAN          time-average number of customers present
//   resp_hist 0 0.5 0 F1 ...  response-time histogram, bins of 0.5
//
// The generator is seeded with N: equal seeds give equal random numbers to
// every experiment (common random numbers).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kBins = 40;
constexpr double kBinSize = 0.5;

struct Options {
  double rate = 0.0;
  int servers = 0;
  bool sjf = false;
  uint64_t seed = 0;
  long customers = 20000;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "queue_sim: %s\nusage: queue_sim --rate R --servers S "
               "--discipline fifo|sjf --seed N [--customers C]\n",
               why);
  std::exit(2);
}

Options readOptions(int argc, char** argv) {
  Options o;
  bool haveSeed = false;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) usage("an option lacks its value");
    const std::string name = argv[i];
    const char* v = argv[i + 1];
    char* end = nullptr;
    if (name == "--rate") {
      o.rate = std::strtod(v, &end);
    } else if (name == "--servers") {
      o.servers = static_cast<int>(std::strtol(v, &end, 10));
    } else if (name == "--discipline") {
      if (std::strcmp(v, "fifo") != 0 && std::strcmp(v, "sjf") != 0) {
        usage("the discipline is fifo or sjf");
      }
      o.sjf = std::strcmp(v, "sjf") == 0;
      continue;
    } else if (name == "--seed") {
      o.seed = std::strtoull(v, &end, 10);
      haveSeed = true;
    } else if (name == "--customers") {
      o.customers = std::strtol(v, &end, 10);
    } else {
      usage(("unknown option " + name).c_str());
    }
    if (end == v || *end != '\0') usage(("not a number: " + std::string(v)).c_str());
  }
  if (!(o.rate > 0) || o.servers < 1 || !haveSeed || o.customers < 1) {
    usage("--rate, --servers and --seed are needed, all positive");
  }
  if (o.rate >= o.servers) usage("the rate must stay below the servers' capacity");
  return o;
}

// Exponential variates from a generator whose sequence the standard fixes
// (mt19937_64), not from a library distribution, whose values may differ
// between implementations.
class Random {
 public:
  explicit Random(uint64_t seed) : gen(seed) {}
  double exponential(double mean) {
    const double u = static_cast<double>(gen() >> 11) / 9007199254740992.0;
    return -mean * std::log1p(-u);
  }

 private:
  std::mt19937_64 gen;
};

struct Customer {
  double arrival;
  double service;
  long number;
};

// The waiting line: arrival order, or shortest service first (ties by
// arrival).
struct Later {
  bool sjf;
  bool operator()(const Customer& a, const Customer& b) const {
    if (sjf && a.service != b.service) return a.service > b.service;
    return a.number > b.number;
  }
};

enum class Kind { kArrival, kDeparture };

struct Event {
  double time;
  Kind kind;
  long seq;  // ties in time: the earlier scheduled first
  bool operator>(const Event& o) const {
    return time != o.time ? time > o.time : seq > o.seq;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = readOptions(argc, argv);
  // Two streams, so that the arrivals of a run do not shift when the
  // discipline changes how many service times are drawn before them.
  Random arrivals(o.seed * 2 + 1);
  Random services(o.seed * 2 + 2);
  const long warmup = o.customers / 10;
  const long total = warmup + o.customers;

  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  std::priority_queue<Customer, std::vector<Customer>, Later> line(Later{o.sjf});
  long seq = 0;
  long arrived = 0;
  long done = 0;
  int busy = 0;
  long present = 0;
  double clock = 0;
  double measureFrom = -1;  // when the warm-up ended
  double presentArea = 0;
  double respSum = 0;
  double waitSum = 0;
  long counted = 0;
  std::vector<double> hist(kBins, 0.0);
  // Departure events carry no customer: the customer in service is kept by
  // its server slot.
  std::vector<Customer> inService;
  std::vector<double> serviceStart;

  const auto startService = [&](const Customer& c) {
    ++busy;
    inService.push_back(c);
    serviceStart.push_back(clock);
    events.push({clock + c.service, Kind::kDeparture, seq++});
  };

  events.push({arrivals.exponential(1.0 / o.rate), Kind::kArrival, seq++});
  while (done < total && !events.empty()) {
    const Event e = events.top();
    events.pop();
    if (measureFrom >= 0) presentArea += present * (e.time - clock);
    clock = e.time;
    if (e.kind == Kind::kArrival) {
      const Customer c{clock, services.exponential(1.0), arrived++};
      ++present;
      if (busy < o.servers) {
        startService(c);
      } else {
        line.push(c);
      }
      if (arrived < total) {
        events.push({clock + arrivals.exponential(1.0 / o.rate),
                     Kind::kArrival, seq++});
      }
      continue;
    }
    // A departure: the customer whose service ends now.
    size_t k = 0;
    for (size_t i = 1; i < inService.size(); ++i) {
      if (serviceStart[i] + inService[i].service <
          serviceStart[k] + inService[k].service) {
        k = i;
      }
    }
    const Customer c = inService[k];
    const double started = serviceStart[k];
    inService.erase(inService.begin() + static_cast<long>(k));
    serviceStart.erase(serviceStart.begin() + static_cast<long>(k));
    --busy;
    --present;
    ++done;
    if (c.number >= warmup) {
      if (measureFrom < 0) measureFrom = c.arrival;
      const double resp = clock - c.arrival;
      respSum += resp;
      waitSum += started - c.arrival;
      ++counted;
      const int bin = static_cast<int>(resp / kBinSize);
      hist[bin < kBins ? bin : kBins - 1] += 1;
    }
    if (!line.empty()) {
      const Customer next = line.top();
      line.pop();
      startService(next);
    }
  }
  if (counted == 0) {
    std::fprintf(stderr, "queue_sim: no customer measured\n");
    return 1;
  }
  std::printf("# queue_sim rate %g servers %d discipline %s seed %llu\n",
              o.rate, o.servers, o.sjf ? "sjf" : "fifo",
              static_cast<unsigned long long>(o.seed));
  std::printf("resp_time 0 %.17g\n", respSum / counted);
  std::printf("wait 0 %.17g\n", waitSum / counted);
  std::printf("in_system 0 %.17g\n",
              clock > measureFrom ? presentArea / (clock - measureFrom) : 0.0);
  std::printf("resp_hist 0 %g 0", kBinSize);
  for (double h : hist) std::printf(" %.17g", h / counted);
  std::printf("\n");
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
