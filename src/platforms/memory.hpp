#pragma once
// Large replies (file chunks, inventories) and large messages are built in buffers of
// megabytes. The C library would hand each such buffer out as a fresh mapping and give freed
// memory back at once, so every step of a transfer paid for faulting in new pages (most of its
// time on a virtual machine). Freed buffers are kept for reuse instead, and what is kept is
// given back once large work has been quiet for a while. (glibc: platforms/linux/memory.cpp.)
#include <chrono>
#include <cstddef>

#include "support/async.hpp"

namespace tamber::memory {

// A buffer at least this large counts as large work.
inline constexpr std::size_t LARGE = 1u << 20;

// Keeps freed buffers of up to 32 MiB for reuse (at start, before threads).
void keep_large_buffers();

// Large work happened now.
void note_large(std::size_t bytes);

// Gives kept memory back when large work was noted and has been quiet for `quiet`; true when it did.
// The code pages that work touched go too (release_code_pages).
bool release_if_quiet(std::chrono::milliseconds quiet);

// Lets go of this process's mappings of file pages it has not changed (code and read-only data),
// so that the resident set is what runs from now on, not everything start-up or a large job ever
// touched. The pages stay in the system's page cache; one used again is mapped again. Returns the
// bytes that were resident in the mappings let go.
std::size_t release_code_pages();

// Whether memory of large work is being kept (not yet given back).
bool keeping();

// Gives kept memory back once large work has been quiet for `quiet`, checking every `quiet`
// while something is kept and not at all otherwise, until the loop stops. Start-up counts as
// large work: its memory and code pages go once the start has been quiet for `quiet`.
awaitable<void> release_when_quiet(std::chrono::milliseconds quiet = std::chrono::seconds(10));

}  // namespace tamber::memory
