/*
 * Turns a reading of /proc/meminfo into a soft address-space limit for the calling process. The
 * parser takes any stream and knows nothing of limits; the limiter feeds it the real file, falls
 * back to sysconf when it yields 0, and sets only a bound lower than the one in force.
 */
#include "measurement/memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VARANTO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARANTO_ADDRESS_SANITIZER 1
#endif
#endif

uint64_t availableMemory(std::istream& meminfo) {
  uint64_t available = 0;
  uint64_t swapFree = 0;
  bool found = false;
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") {
      available = kib * 1024;
      found = true;
    } else if (key == "SwapFree:") {
      swapFree = kib * 1024;
    }
    // Left unread, "kB" would become the next key and the name after it would fail as a number,
    // ending the loop early.
    std::getline(meminfo, key);  // the unit
  }
  return found ? available + swapFree : 0;
}

uint64_t limitAddressSpace() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return 0;
  const uint64_t inForce =
      limit.rlim_cur == RLIM_INFINITY ? 0 : uint64_t{limit.rlim_cur};
#if defined(VARANTO_ADDRESS_SANITIZER)
  return inForce;
#else
  std::ifstream meminfo("/proc/meminfo");
  uint64_t bound = availableMemory(meminfo);
  if (bound == 0) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return inForce;
    bound = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  }
  // Dividing first cannot overflow and loses less than 7 bytes: 8 GiB gives 7 GiB.
  bound = bound / 8 * 7;
  if (inForce != 0 && inForce <= bound) return inForce;
  limit.rlim_cur = static_cast<rlim_t>(bound);
  // setrlimit refuses a soft limit above the hard one.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
  }
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return inForce;
  return uint64_t{limit.rlim_cur};
#endif
}
