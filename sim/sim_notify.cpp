// Notifications: registrations, and their delivery on the firmware thread.
//
// The channel model raises events (RaiseChannelEvent) at a board time; they
// wait in a queue for the firmware thread (sim_firmware.h), which plays the
// board's interrupt thread: it takes one event at a time and calls every
// callback registered for that notification on that channel, holding no
// lock while it does, so a callback may call back into the driver
// (xChannelSyncState, or any other entry) while the program's main thread
// is in a call on the same channel. Everything here is guarded by the
// board lock.
//
// The guarantee to the program: a callback is called only while its
// registration is in force, and only for events raised while it was.
// Removing a registration (unregistration, the close of its handle,
// de-initialisation) first lets the firmware thread deliver the events
// queued so far for that registration, as a board driver flushes its
// pending interrupts: whatever happened while it was in force reaches its
// callback. It then takes it out of the table and waits for a callback of
// it that is running on the driver thread. It never waits for a callback
// of another registration as such: a long callback of another channel
// delays it only while events of what it removes are queued behind that
// callback (the driver has one thread for the callbacks). A removal made
// on the firmware thread itself (from inside a callback) neither delivers
// nor waits: the one running callback is the caller.
//
// Sync handshake, in board time: while a channel has a MORZ_NOTIFY_SYNC
// registration, each sync event expects one xChannelSyncState answer
// (SYNC_CMD_SIGNAL) before the next one is raised: a sync raised while the
// previous one is still unanswered counts a missed sync (the common status
// block shows the count), whenever the callbacks happen to run and whether
// or not the queue could hold the event; nobody ever waits for the answer.
// A callback's answer is accepted while a sync is raised or delivered and
// unanswered. The answer writes the channel's count of missed syncs to the
// caller's u32.
#include "sim_control.h"
#include "sim_firmware.h"
#include "sim_model.h"
#include "sim_reset.h"

#include <morz_trace.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kNotifyFirst = 1;     // MORZ_NOTIFY_RX_MBX_FULL
constexpr uint32_t kNotifyLast = 7;      // MORZ_NOTIFY_SYNC
constexpr uint32_t kNotifySync = 7;
constexpr uint32_t kSyncCmdSignal = 2;
constexpr size_t kMaxQueuedEvents = 1024;  // a stalled callback cannot grow the queue without bound

struct Registration {
    uint64_t ullId;             // unique for the library's lifetime; 0 is never used
    uint64_t ullSince;          // the first event (by its number) it may see
    Handle hChannel;            // the handle it was made through
    uint32_t ulBoard;
    uint32_t ulChannel;
    uint32_t ulNotification;
    NotifyCallback pfnCallback;
    void* pvUser;
};

struct Event {
    uint64_t ullNumber;         // events ever queued before it
    uint32_t ulBoard;
    uint32_t ulChannel;
    uint32_t ulNotification;
};

using ChannelKey = std::pair<uint32_t, uint32_t>;  // board, channel

struct ChannelNotifyState {
    uint32_t aulRaised[kNotifyLast + 1] = {};  // events delivered, per number: the callbacks' value
    bool bSyncAwaited = false;                 // a sync event was raised, no answer yet
    bool bSyncDelivered = false;               // a sync event reached a callback, no answer yet
    uint64_t ullSyncSince = 0;                 // the first event (by its number) that may await an answer
    uint32_t ulSyncMissed = 0;                 // sync events that came before the previous was answered
    uint32_t ulLost = 0;                       // events dropped because the queue was full
};

std::vector<Registration> g_aRegistrations;
std::deque<Event> g_aEvents;
std::map<ChannelKey, ChannelNotifyState> g_mChannels;
uint64_t g_ullNextId = 1;
uint64_t g_ullRunningId = 0;         // registration whose callback runs now; 0: none
uint64_t g_ullDroppedEvents = 0;     // events refused because the queue was full
uint64_t g_ullQueued = 0;            // events ever queued

// No sync waits for an answer any more.
void ForgetSync(ChannelNotifyState& t) {
    t.bSyncAwaited = false;
    t.bSyncDelivered = false;
    // A sync raised before, still queued, awaits nothing when it is delivered.
    t.ullSyncSince = g_ullQueued;
}

bool KnownNotification(uint32_t ulNotification) {
    return ulNotification >= kNotifyFirst && ulNotification <= kNotifyLast;
}

Registration* FindRegistration(Handle hChannel, uint32_t ulNotification) {
    for (Registration& t : g_aRegistrations) {
        if (t.hChannel == hChannel && t.ulNotification == ulNotification) return &t;
    }
    return nullptr;
}

bool ChannelHasSyncRegistration(const ChannelKey& tKey) {
    for (const Registration& t : g_aRegistrations) {
        if (t.ulNotification == kNotifySync && ChannelKey{t.ulBoard, t.ulChannel} == tKey) return true;
    }
    return false;
}

// True when the event is one for this registration: its channel and
// number, raised while it was in force.
bool Targets(const Registration& t, const Event& e) {
    return t.ulBoard == e.ulBoard && t.ulChannel == e.ulChannel && t.ulNotification == e.ulNotification &&
           t.ullSince <= e.ullNumber;
}

// A registration made through a handle that a reset by the board
// invalidated: it delivers nothing until the handle's close ends it.
bool Silenced(const Registration& t) {
    HandleInfo tInfo{};
    return FindHandle(t.hChannel, HandleKind::kChannel, &tInfo) && tInfo.bInvalid;
}

// Remove every registration for which bRemove is true, then wait until
// none of them has a callback running. On the firmware thread it does not
// wait. Called with the board lock held through lk; returns with it held,
// and the number of registrations removed.
template <typename TPredicate>
size_t RemoveAndWait(BoardLock& lk, TPredicate bRemove) {
    bool bOnFirmware = OnFirmwareThread();
    if (!bOnFirmware) {
        // The events queued so far for what is removed reach it first; the
        // other events of the queue are not waited for, nor those queued
        // while this waits (a busy channel would keep it waiting for ever).
        uint64_t ullGeneration = BoardGeneration();
        uint64_t ullQueuedBefore = g_ullQueued;
        BoardChanged().wait(lk, [&] {
            if (BoardGeneration() != ullGeneration) return true;
            for (const Event& e : g_aEvents) {
                if (e.ullNumber >= ullQueuedBefore) break;  // queued in number order
                for (const Registration& t : g_aRegistrations) {
                    if (bRemove(t) && Targets(t, e)) return false;
                }
            }
            return true;
        });
    }
    std::vector<uint64_t> aullRemoved;
    std::vector<ChannelKey> aSyncChannels;
    for (auto it = g_aRegistrations.begin(); it != g_aRegistrations.end();) {
        if (bRemove(*it)) {
            aullRemoved.push_back(it->ullId);
            if (it->ulNotification == kNotifySync) aSyncChannels.push_back({it->ulBoard, it->ulChannel});
            it = g_aRegistrations.erase(it);
        } else {
            ++it;
        }
    }
    if (!bOnFirmware) {
        BoardChanged().wait(lk, [&] {
            for (uint64_t ullId : aullRemoved) {
                if (g_ullRunningId == ullId) return false;
            }
            return true;
        });
    }
    // A channel whose last sync registration is gone expects no more
    // answers. A sync callback that was running had its chance to answer;
    // one that removes itself is cleared up when it returns (Deliver).
    for (const ChannelKey& tKey : aSyncChannels) {
        if (!ChannelHasSyncRegistration(tKey)) ForgetSync(g_mChannels[tKey]);
    }
    return aullRemoved.size();
}

// Deliver one event to the callbacks registered for it. Called on the
// firmware thread with the board lock held through lk; unlocks around each
// callback.
void Deliver(BoardLock& lk, const Event& tEvent, uint64_t ullGeneration) {
    std::vector<uint64_t> aullTargets;
    for (const Registration& t : g_aRegistrations) {
        if (Targets(t, tEvent) && !Silenced(t)) {
            aullTargets.push_back(t.ullId);
        }
    }
    if (aullTargets.empty()) return;

    ChannelKey tKey{tEvent.ulBoard, tEvent.ulChannel};
    uint32_t ulValue = ++g_mChannels[tKey].aulRaised[tEvent.ulNotification];
    ChannelNotifyState& tState = g_mChannels[tKey];
    if (tEvent.ulNotification == kNotifySync && tEvent.ullNumber >= tState.ullSyncSince) tState.bSyncDelivered = true;

    for (uint64_t ullId : aullTargets) {
        if (ullGeneration != BoardGeneration()) return;
        Registration* pt = nullptr;
        for (Registration& t : g_aRegistrations) {
            if (t.ullId == ullId) pt = &t;
        }
        if (pt == nullptr) continue;  // removed while an earlier callback ran
        if (!FindHandle(pt->hChannel, HandleKind::kChannel, nullptr)) {
            // Its handle was closed without the registration being dropped
            // (a close that raced a registration): it ends here.
            g_aRegistrations.erase(g_aRegistrations.begin() + (pt - g_aRegistrations.data()));
            continue;
        }
        if (Silenced(*pt)) continue;
        NotifyCallback pfnCallback = pt->pfnCallback;
        void* pvUser = pt->pvUser;
        g_ullRunningId = ullId;
        lk.unlock();
        int64_t llStart = morztrace::NowMicros();
        {
            InsideCallback tInside;
            pfnCallback(tEvent.ulNotification, ulValue, nullptr, pvUser);
        }
        TraceCallback(llStart, tEvent.ulNotification, ulValue, pvUser);
        lk.lock();
        if (g_ullRunningId == ullId) g_ullRunningId = 0;
        if (tEvent.ulNotification == kNotifySync && !ChannelHasSyncRegistration(tKey)) {
            ForgetSync(g_mChannels[tKey]);
        }
        BoardChanged().notify_all();
    }
}

}  // namespace

bool DeliverNextNotification(BoardLock& lk, uint64_t ullGeneration) {
    if (g_aEvents.empty()) return false;
    Event tEvent = g_aEvents.front();
    g_aEvents.pop_front();
    Deliver(lk, tEvent, ullGeneration);
    BoardChanged().notify_all();
    return true;
}

void ResetNotificationModel() {
    g_aRegistrations.clear();
    g_aEvents.clear();
    g_mChannels.clear();
    g_ullDroppedEvents = 0;
}

void RaiseChannelEvent(int64_t llAt, uint32_t ulBoard, uint32_t ulChannel, uint32_t ulNotification) {
    bool bWanted = false;
    for (const Registration& t : g_aRegistrations) {
        bWanted = bWanted || (t.ulBoard == ulBoard && t.ulChannel == ulChannel && t.ulNotification == ulNotification);
    }
    // Nobody to tell: a registration made later sees only later events.
    if (!bWanted) return;
    ChannelNotifyState& tState = g_mChannels[ChannelKey{ulBoard, ulChannel}];
    // The sync handshake is the board's, in board time: a sync that comes
    // while the previous one is unanswered is a missed sync, whenever the
    // host's callback happens to run (and if the event is dropped below).
    if (ulNotification == kNotifySync) {
        if (tState.bSyncAwaited) tState.ulSyncMissed++;
        tState.bSyncAwaited = true;
    }
    if (g_aEvents.size() >= kMaxQueuedEvents) {
        g_ullDroppedEvents++;
        tState.ulLost++;
        TraceBoardEvent(llAt, "notify-lost",
                        "channel=" + std::to_string(ulChannel) + " notification=" + std::to_string(ulNotification) +
                            " lost=" + std::to_string(tState.ulLost));
        return;
    }
    TraceBoardEvent(llAt, "notify",
                    "channel=" + std::to_string(ulChannel) + " notification=" + std::to_string(ulNotification));
    g_aEvents.push_back(Event{g_ullQueued, ulBoard, ulChannel, ulNotification});
    g_ullQueued++;
    BoardChanged().notify_all();
}

void NotifyChannelEvent(uint32_t ulBoard, uint32_t ulChannel, uint32_t ulNotification) {
    BoardLock lk(BoardMutex());
    RaiseChannelEvent(BoardNow(), ulBoard, ulChannel, ulNotification);
}

uint32_t MissedSyncs(uint32_t ulBoard, uint32_t ulChannel) {
    auto it = g_mChannels.find(ChannelKey{ulBoard, ulChannel});
    return it == g_mChannels.end() ? 0 : it->second.ulSyncMissed;
}

uint32_t LostNotifications(uint32_t ulBoard, uint32_t ulChannel) {
    auto it = g_mChannels.find(ChannelKey{ulBoard, ulChannel});
    return it == g_mChannels.end() ? 0 : it->second.ulLost;
}

void ResetChannelSync(uint32_t ulBoard, uint32_t ulChannel) {
    auto it = g_mChannels.find(ChannelKey{ulBoard, ulChannel});
    if (it == g_mChannels.end()) return;
    ForgetSync(it->second);
    it->second.ulSyncMissed = 0;
}

void DropChannelRegistrations(Handle hChannel) {
    BoardLock lk(BoardMutex());
    RemoveAndWait(lk, [hChannel](const Registration& t) { return t.hChannel == hChannel; });
}

uint32_t xChannelRegisterNotification(Handle hChannel, uint32_t ulNotification, NotifyCallback pfnCallback, void* pvUser) {
    BoardLock lk(BoardMutex());
    HandleInfo tInfo{};
    uint32_t ulStatus = CheckHandle(hChannel, HandleKind::kChannel, &tInfo);
    if (ulStatus != kOk) return ulStatus;
    // A handle whose close has begun takes no new registration: the close
    // has already ended the ones it had, and would not wait for this one.
    if (tInfo.bClosing) return kErrInvalidHandle;
    if (pfnCallback == nullptr) return kErrInvalidParameter;
    if (!KnownNotification(ulNotification)) return kErrUnknownNotification;
    if (FindRegistration(hChannel, ulNotification) != nullptr) return kErrNotificationRegistered;
    g_aRegistrations.push_back(
        Registration{g_ullNextId++, g_ullQueued, hChannel, tInfo.ulBoard, tInfo.ulChannel, ulNotification, pfnCallback,
                     pvUser});
    return kOk;
}

uint32_t xChannelUnregisterNotification(Handle hChannel, uint32_t ulNotification) {
    BoardLock lk(BoardMutex());
    uint32_t ulStatus = CheckHandle(hChannel, HandleKind::kChannel, nullptr);
    if (ulStatus != kOk) return ulStatus;
    if (!KnownNotification(ulNotification)) return kErrUnknownNotification;

    if (FindRegistration(hChannel, ulNotification) == nullptr) return kErrNotificationNotRegistered;
    size_t nRemoved = RemoveAndWait(lk, [&](const Registration& t) {
        return t.hChannel == hChannel && t.ulNotification == ulNotification;
    });
    // Removed meanwhile by a callback or a close of the handle.
    if (nRemoved == 0) return kErrNotificationNotRegistered;
    return kOk;
}

uint32_t xChannelSyncState(Handle hChannel, uint32_t ulCmd, uint32_t ulTimeout, uint32_t* pulValue) {
    (void)ulTimeout;  // signalling never waits
    BoardLock lk(BoardMutex());
    HandleInfo tInfo{};
    uint32_t ulStatus = CheckHandle(hChannel, HandleKind::kChannel, &tInfo);
    if (ulStatus != kOk) return ulStatus;
    if (ulCmd != kSyncCmdSignal) return kErrUnknownSyncCommand;
    ChannelNotifyState& tState = g_mChannels[ChannelKey{tInfo.ulBoard, tInfo.ulChannel}];
    // The answer of a callback that runs late, after the next sync was
    // raised, still answers: the missed sync has been counted.
    if (!tState.bSyncAwaited && !tState.bSyncDelivered) return kErrNoSyncAwaited;
    // Answered: a sync already queued expects its own answer when it is
    // delivered.
    tState.bSyncAwaited = false;
    tState.bSyncDelivered = false;
    if (pulValue != nullptr) {
        *pulValue = tState.ulSyncMissed;
        TraceOutputNumber("missed", tState.ulSyncMissed);
    }
    return kOk;
}

}  // namespace sim
