/*
 * Wraps page allocation, protection and release for Windows and POSIX behind the same four
 * functions, so that a caller can allocate a block, protect its last page and free the whole in
 * that order.
 */
#include "guard_pages.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace support {

#if defined(_WIN32)

size_t PageSize() {
    SYSTEM_INFO tInfo;
    GetSystemInfo(&tInfo);
    return tInfo.dwPageSize;
}

void* AllocatePages(size_t nBytes) {
    return VirtualAlloc(nullptr, nBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

bool ProtectPages(void* pv, size_t nBytes) {
    DWORD ulOld = 0;
    return VirtualProtect(pv, nBytes, PAGE_NOACCESS, &ulOld) != 0;
}

void FreePages(void* pv, size_t) {
    // MEM_RELEASE requires size 0 and the address that VirtualAlloc returned; it frees the whole
    // block.
    VirtualFree(pv, 0, MEM_RELEASE);
}

#else

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void* AllocatePages(size_t nBytes) {
    void* pv = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    return pv == MAP_FAILED ? nullptr : pv;
}

bool ProtectPages(void* pv, size_t nBytes) {
    return mprotect(pv, nBytes, PROT_NONE) == 0;
}

void FreePages(void* pv, size_t nBytes) {
    munmap(pv, nBytes);
}

#endif

}  // namespace support
