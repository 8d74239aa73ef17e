#ifndef VARANTO_MEASUREMENT_HUGE_HEAP_H_
#define VARANTO_MEASUREMENT_HUGE_HEAP_H_

#include <cstddef>

// A design of a thousand experiments holds millions of small heap objects:
// map nodes of populations and sign-table rows, column names. Every 4 KiB
// page they land on costs a page fault on first touch, and on a virtual
// machine a fault can cost tens of microseconds, more than the work done on
// the page. Backing the heap with 2 MiB pages removes almost all of them.
//
// The kernel gives huge pages only to memory advised for them, and the heap
// grows piece by piece: a program calls useHugeHeap() once at its start, so
// that the heap grows in large steps, and adviseHugeHeap() now and then
// while it allocates, which advises the part grown since the last call
// before most of it is touched. Both are only advice: without them, or
// where the kernel or the allocator does not follow it, nothing changes but
// the time. Neither does anything in a build with AddressSanitizer, whose
// allocator keeps no heap of this kind.

// Lets the heap grow in steps of 64 MiB and keeps freed memory at its top
// instead of handing it back, then advises the heap as it is.
void useHugeHeap();

// Advises huge pages for the whole 2 MiB pages of the heap grown since the
// last call, and has them faulted in by faultInBackground(). Does nothing
// unless useHugeHeap() was called. Cheap when the heap has not grown: one
// comparison.
void adviseHugeHeap();

// Faults the pages of [begin, begin + size) in, on a thread of its own,
// without writing to them: what the program writes there meanwhile stays.
// On a fresh page the kernel's clearing is most of the cost of the first
// touch, and a second core can do it ahead of the program. Where the
// kernel cannot, or no thread can be started, the program's own writes
// fault the pages in as they come. The range must stay mapped, or be
// unmapped only by the heap shrinking, which makes the call fail harmlessly.
void faultInBackground(void* begin, size_t size);

#endif  // VARANTO_MEASUREMENT_HUGE_HEAP_H_
