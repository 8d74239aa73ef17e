#ifndef VARANTO_RUNS_OUT_OF_MEMORY_H_
#define VARANTO_RUNS_OUT_OF_MEMORY_H_

#include <new>
#include <string>
#include <utility>

// Memory ran out while a command worked on a file; `message` is
// "FILE: out of memory", for the "varanto-runs: " line.
struct OutOfMemory {
  std::string message;
};

// Runs `step`, which works on `file`; when memory runs out in it, throws
// OutOfMemory naming `file`. The message is made before the step runs: once
// memory has run out, what the step holds may leave no room to make it, and
// moving it into the failure allocates nothing. An OutOfMemory of a step
// nested in `step` passes through unchanged: the innermost file is named.
template <typename Step>
auto onFile(const std::string& file, Step step) -> decltype(step()) {
  std::string message = file + ": out of memory";
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw OutOfMemory{std::move(message)};
  }
}

#endif  // VARANTO_RUNS_OUT_OF_MEMORY_H_
