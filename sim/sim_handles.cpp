#include "sim_handles.h"

#include <map>
#include <mutex>

namespace sim {
namespace {

std::mutex g_lock;
std::map<uintptr_t, HandleInfo> g_open;
uint32_t g_ulNextSerial = 1;

}  // namespace

Handle OpenHandle(HandleKind eKind, uint32_t ulBoard, uint32_t ulChannel) {
    std::lock_guard<std::mutex> lock(g_lock);
    // 0x4D5A.... marks the driver's tokens; kind and serial make them unique.
    uintptr_t uToken = (uintptr_t{0x4D5A} << 32) | (uintptr_t(eKind) << 24) | (g_ulNextSerial++ & 0xFFFFFF);
    g_open[uToken] = HandleInfo{eKind, ulBoard, ulChannel};
    return reinterpret_cast<Handle>(uToken);
}

bool FindHandle(Handle h, HandleKind eKind, HandleInfo* ptInfo) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_open.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_open.end() || it->second.eKind != eKind) return false;
    if (ptInfo != nullptr) *ptInfo = it->second;
    return true;
}

bool CloseHandle(Handle h, HandleKind eKind) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_open.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_open.end() || it->second.eKind != eKind) return false;
    g_open.erase(it);
    return true;
}

void CloseAllHandles() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_open.clear();
}

}  // namespace sim
