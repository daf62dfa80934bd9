// Whole pages of memory straight from the operating system, for tests that
// place data right before an inaccessible page so that a read past its end
// crashes instead of passing unnoticed.
#pragma once

#include <cstddef>

namespace support {

// The size of a page.
size_t PageSize();

// nBytes (a multiple of PageSize()) of fresh, writable pages; null on failure.
void* AllocatePages(size_t nBytes);

// Make nBytes of pages at pv inaccessible; false on failure.
bool ProtectPages(void* pv, size_t nBytes);

// Give back pages from AllocatePages.
void FreePages(void* pv, size_t nBytes);

}  // namespace support
