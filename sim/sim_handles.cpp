/*
 * Keeps the open handles in one map from token value to HandleInfo, behind a mutex of its own. A
 * token counts as open while its entry is in the map and the kind asked for matches. Closing takes
 * two steps: BeginCloseHandle sets a flag that HandleClosing reports to waits, and CloseHandle
 * later erases the entry. InvalidateHandles also sets just a flag, so the entry can still be found
 * and closed.
 */
#include "sim_handles.h"

#include <map>
#include <mutex>

namespace sim {
namespace {

std::mutex g_lock;
std::map<uintptr_t, HandleInfo> g_open;
constexpr uint32_t kSerialMask = 0xFFFFFF;  // 24 bits of serial number in a token
uint32_t g_ulNextSerial = 1;
uint64_t g_ullOpens = 0;

// Caller holds g_lock. Zero is skipped: after 0xFFFFFF comes 1.
uint32_t TakeSerial() {
    uint32_t ul = g_ulNextSerial;
    g_ulNextSerial = ul >= kSerialMask ? 1 : ul + 1;
    return ul;
}

}  // namespace

Handle OpenHandle(HandleKind eKind, uint32_t ulBoard, uint32_t ulChannel) {
    std::lock_guard<std::mutex> lock(g_lock);
    // 0x4D5A.... marks the driver's tokens; kind and serial make them
    // unique. After a wrap-around of the serial numbers, those still in use
    // are passed over (there are far fewer open handles than numbers).
    uintptr_t uToken = 0;
    do {
        // The serial fills the low 24 bits and the kind starts at bit 24, so they cannot overlap:
        // channel kind 3 with serial 1 gives 0x4D5A03000001.
        uToken = (uintptr_t{0x4D5A} << 32) | (uintptr_t(eKind) << 24) | TakeSerial();
    } while (g_open.count(uToken) != 0);
    g_open[uToken] = HandleInfo{eKind, ulBoard, ulChannel, false, false, ++g_ullOpens};
    return reinterpret_cast<Handle>(uToken);
}

void SetNextHandleSerial(uint32_t ulSerial) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_ulNextSerial = ulSerial == 0 || ulSerial > kSerialMask ? 1 : ulSerial;
}

// Fills a copy taken under the lock, which a later close or invalidation does not update. Closing
// and invalid handles are found too; the caller checks the flags.
bool FindHandle(Handle h, HandleKind eKind, HandleInfo* ptInfo) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_open.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_open.end() || it->second.eKind != eKind) return false;
    if (ptInfo != nullptr) *ptInfo = it->second;
    return true;
}

bool BeginCloseHandle(Handle h, HandleKind eKind) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_open.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_open.end() || it->second.eKind != eKind) return false;
    it->second.bClosing = true;
    return true;
}

bool HandleClosing(Handle h, HandleKind eKind) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_open.find(reinterpret_cast<uintptr_t>(h));
    return it == g_open.end() || it->second.eKind != eKind || it->second.bClosing;
}

bool CloseHandle(Handle h, HandleKind eKind) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_open.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_open.end() || it->second.eKind != eKind) return false;
    g_open.erase(it);
    return true;
}

void InvalidateHandles(HandleKind eKind, uint32_t ulBoard, uint32_t ulChannel) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& t : g_open) {
        HandleInfo& tInfo = t.second;
        bool bChannel = eKind != HandleKind::kChannel || tInfo.ulChannel == ulChannel;
        if (tInfo.eKind == eKind && tInfo.ulBoard == ulBoard && bChannel) tInfo.bInvalid = true;
    }
}

// The serial and the open count carry on from where they were.
void CloseAllHandles() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_open.clear();
}

}  // namespace sim
