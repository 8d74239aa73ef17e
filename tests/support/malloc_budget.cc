// Preloaded into a tool (LD_PRELOAD) to run it out of memory at a chosen
// point: once the allocations asked for add up to more than
// VARANTO_MALLOC_BUDGET bytes, that allocation and every later one fail.
// This is the hardest case of memory running out: no room is left even for
// the few bytes of a message, so a tool that still reports the failure well
// made everything it reports with before.

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

size_t spent = 0;
bool exhausted = false;

// Whether `size` more bytes stay within the budget; false from the first
// time they do not.
bool allowed(size_t size) {
  static const char* text = std::getenv("VARANTO_MALLOC_BUDGET");
  static const size_t budget =
      text == nullptr ? static_cast<size_t>(-1) : std::strtoull(text, nullptr, 10);
  if (exhausted || size > budget - spent) {
    exhausted = true;
    errno = ENOMEM;
    return false;
  }
  spent += size;
  return true;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  return allowed(size) ? __libc_malloc(size) : nullptr;
}

void* calloc(size_t n, size_t size) {
  if (size != 0 && n > static_cast<size_t>(-1) / size) return nullptr;
  return allowed(n * size) ? __libc_calloc(n, size) : nullptr;
}

void* realloc(void* p, size_t size) {
  return allowed(size) ? __libc_realloc(p, size) : nullptr;
}

void* memalign(size_t alignment, size_t size) {
  return allowed(size) ? __libc_memalign(alignment, size) : nullptr;
}

void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
