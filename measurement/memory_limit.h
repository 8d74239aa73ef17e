#ifndef VARANTO_MEASUREMENT_MEMORY_LIMIT_H_
#define VARANTO_MEASUREMENT_MEMORY_LIMIT_H_

#include <cstdint>
#include <istream>

// Input can ask for memory by the gigabyte: a histogram of instance
// identifier 300000000 makes a distribution measure hold a slot for every
// identifier below it. Where the kernel overcommits, such an allocation may
// be granted and the process killed later, when the memory is touched, with
// no message and possibly half-written files. A program that calls
// limitAddressSpace() at its start instead sees the allocation fail with
// std::bad_alloc, which it can report.

// Bounds the address space of the calling process (RLIMIT_AS, soft limit) to
// seven eighths of the memory the machine can give it now: available
// physical memory plus free swap, as /proc/meminfo tells, or the physical
// memory when it does not. The eighth left over is headroom: a process that
// touches all the available memory brings the machine to a crawl long
// before the kernel kills it. Never raises a lower limit in force. Does nothing
// in a build with AddressSanitizer, which reserves far more address space than
// it uses. Returns the limit in force afterwards, in bytes; 0 when there is
// none.
uint64_t limitAddressSpace();

// The bound for the contents of /proc/meminfo: MemAvailable plus SwapFree,
// in bytes; 0 when MemAvailable is not there.
uint64_t availableMemory(std::istream& meminfo);

#endif  // VARANTO_MEASUREMENT_MEMORY_LIMIT_H_
