/*
 * Turns the text of a trace into Call records and draws two things from them. Parse keeps the
 * calls in file order and numbers them per entry; CallSites thins that list to the places worth
 * failing, and CheckRoads looks for broken rules about opens, closes and failed starts. Both
 * depend on the order and the numbers that Parse gives. HasSanitizerReport stands apart and
 * searches plain error text.
 */
#include "trace_check.h"

#include <cstdlib>
#include <map>
#include <sstream>

namespace trace {

namespace {

// The index of the ')' that closes the argument list opened at iOpen,
// passing over quoted texts; npos when there is none.
size_t CloseParen(const std::string& zLine, size_t iOpen) {
    // Inside quotes a ')' is plain text, and a backslash skips the character after it, so an
    // escaped quote does not end the text. In (a="x\")") the result is the last ')'.
    bool bQuoted = false;
    for (size_t i = iOpen + 1; i < zLine.size(); i++) {
        char c = zLine[i];
        if (bQuoted) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                bQuoted = false;
            }
        } else if (c == '"') {
            bQuoted = true;
        } else if (c == ')') {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

// "<time> <thread> call <entry>(<args>) = <status> <dur>us[ -> <outputs>][ [injected]]"
std::vector<Call> Parse(const std::string& zText) {
    std::vector<Call> aCalls;
    std::map<std::string, size_t> mCount;
    std::istringstream in(zText);
    std::string zLine;
    while (std::getline(in, zLine)) {
        std::istringstream tLine(zLine);
        std::string zTime, zThread, zKind;
        if (!(tLine >> zTime >> zThread >> zKind) || zTime[0] == '#' || zKind != "call") continue;
        size_t iEntry = zLine.find(" call ") + 6;
        size_t iParen = zLine.find('(', iEntry);
        if (iParen == std::string::npos) continue;
        size_t iClose = CloseParen(zLine, iParen);
        // The status must follow the closing parenthesis directly; a line cut off before it is
        // skipped and does not use up a call number.
        if (iClose == std::string::npos || zLine.compare(iClose, 6, ") = 0x") != 0) continue;
        Call tCall;
        tCall.zEntry = zLine.substr(iEntry, iParen - iEntry);
        tCall.zThread = zThread;
        tCall.ulStatus = static_cast<uint32_t>(std::strtoul(zLine.c_str() + iClose + 4, nullptr, 16));
        // The 14 characters passed over are ") = 0x" (6) and eight hex digits, so the rest starts
        // at the duration.
        std::string zRest = zLine.substr(iClose + 14);
        const std::string zInjected = " [injected]";
        tCall.bInjected = zRest.size() >= zInjected.size() &&
                          zRest.compare(zRest.size() - zInjected.size(), zInjected.size(), zInjected) == 0;
        // The mark is cut off before the outputs are taken, or it would end up in zOutputs: " 12us
        // -> n=1 [injected]" gives "n=1".
        if (tCall.bInjected) zRest.resize(zRest.size() - zInjected.size());
        size_t iArrow = zRest.find(" -> ");
        if (iArrow != std::string::npos) tCall.zOutputs = zRest.substr(iArrow + 4);
        tCall.nCall = ++mCount[tCall.zEntry];
        aCalls.push_back(tCall);
    }
    return aCalls;
}

namespace {

// How often the block of nLen calls starting at iStart repeats back to back.
size_t Repeats(const std::vector<Call>& aCalls, size_t iStart, size_t nLen) {
    // Blocks match by entry name alone, so repetitions may differ in status, outputs or thread.
    // The block itself counts, which makes 1 the lowest result.
    size_t nReps = 1;
    for (;;) {
        size_t iNext = iStart + nReps * nLen;
        if (iNext + nLen > aCalls.size()) return nReps;
        for (size_t i = 0; i < nLen; i++) {
            if (aCalls[iNext + i].zEntry != aCalls[iStart + i].zEntry) return nReps;
        }
        nReps++;
    }
}

}  // namespace

std::vector<Site> CallSites(const std::vector<Call>& aCalls) {
    constexpr size_t kMaxLoopBody = 32;
    std::vector<Site> aSites;
    size_t i = 0;
    while (i < aCalls.size()) {
        // The shortest block that repeats at least three times is a loop
        // body; twice is kept whole anyway (first and last).
        size_t nBody = 0;
        size_t nReps = 1;
        // Lengths are tried from 1 upwards, and only while three repetitions still fit in the
        // remaining calls. For A B A B A B C, length 1 fails at B and length 2 repeats three
        // times, so A@1, B@1, A@3, B@3 and C@1 are kept.
        for (size_t nLen = 1; nLen <= kMaxLoopBody && i + 3 * nLen <= aCalls.size(); nLen++) {
            size_t n = Repeats(aCalls, i, nLen);
            if (n >= 3) {
                nBody = nLen;
                nReps = n;
                break;
            }
        }
        if (nBody == 0) {
            aSites.push_back(Site{aCalls[i].zEntry, aCalls[i].nCall});
            i++;
            continue;
        }
        for (size_t k = 0; k < nBody; k++) {
            aSites.push_back(Site{aCalls[i + k].zEntry, aCalls[i + k].nCall});
        }
        // Start of the last repetition: with i = 0, nReps = 3 and nBody = 2 it is 4.
        size_t iLast = i + (nReps - 1) * nBody;
        for (size_t k = 0; k < nBody; k++) {
            aSites.push_back(Site{aCalls[iLast + k].zEntry, aCalls[iLast + k].nCall});
        }
        i += nReps * nBody;
    }
    return aSites;
}

std::vector<std::string> CheckRoads(const std::vector<Call>& aCalls) {
    std::vector<std::string> azBroken;
    const char* const aszKinds[] = {"Driver", "Sysdevice", "Channel"};
    for (const char* szKind : aszKinds) {
        std::string zOpen = std::string("x") + szKind + "Open";
        std::string zClose = std::string("x") + szKind + "Close";
        std::string zPrefix = std::string("x") + szKind;
        int nOpen = 0;
        bool bFailedOpen = false;
        for (size_t i = 0; i < aCalls.size(); i++) {
            const Call& t = aCalls[i];
            if (t.zEntry == zOpen) {
                // Holds the outcome of the latest open of this kind, so a later successful open
                // lifts the ban on further calls.
                bFailedOpen = t.ulStatus != 0;
                if (!bFailedOpen) nOpen++;
            } else if (t.zEntry == zClose) {
                if (nOpen == 0) {
                    azBroken.push_back(t.zEntry + " #" + std::to_string(t.nCall) + " without a successful open");
                } else {
                    nOpen--;
                }
            } else if (bFailedOpen && szKind != aszKinds[0] && t.zEntry.compare(0, zPrefix.size(), zPrefix) == 0) {
                // The Driver kind is left out here because xDriverGetErrorDescription shares its
                // prefix and is allowed after a failed open; the loop further down covers that
                // case.
                azBroken.push_back(t.zEntry + " #" + std::to_string(t.nCall) + " after a failed " + zOpen);
            }
        }
        if (nOpen != 0) azBroken.push_back(std::to_string(nOpen) + " " + szKind + " handle(s) never closed");
    }
    for (size_t i = 0; i < aCalls.size(); i++) {
        const Call& t = aCalls[i];
        // Only the first failed start is examined, since the scan already reports every later call
        // except the error description.
        if ((t.zEntry == "morZInitDriver" || t.zEntry == "xDriverOpen") && t.ulStatus != 0) {
            for (size_t j = i + 1; j < aCalls.size(); j++) {
                if (aCalls[j].zEntry != "xDriverGetErrorDescription") {
                    azBroken.push_back(aCalls[j].zEntry + " #" + std::to_string(aCalls[j].nCall) + " after a failed " + t.zEntry);
                }
            }
            break;
        }
    }
    return azBroken;
}

bool HasSanitizerReport(const std::string& zStderr) {
    // The second pattern catches UndefinedBehaviorSanitizer messages, whose lines can read
    // "runtime error:" without naming a sanitizer.
    return zStderr.find("Sanitizer") != std::string::npos || zStderr.find("runtime error:") != std::string::npos;
}

}  // namespace trace
