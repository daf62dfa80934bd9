// Reading the checking layer's JSON report (MORZ_CHECK_REPORT) in tests:
// one check to a line, as the layer writes it.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace checktest {

// The text of a string field on a line ("<key>": "<text>"), empty if none.
inline std::string Field(const std::string& zLine, const std::string& zKey) {
    std::string zStart = "\"" + zKey + "\": \"";
    size_t i = zLine.find(zStart);
    if (i == std::string::npos) return std::string();
    i += zStart.size();
    return zLine.substr(i, zLine.find('"', i) - i);
}

// A number at the top of the report ("<key>": <number>), -1 if none.
inline long Number(const std::string& zReport, const std::string& zKey) {
    std::string zStart = "\n  \"" + zKey + "\": ";
    size_t i = zReport.find(zStart);
    return i == std::string::npos ? -1 : std::atol(zReport.c_str() + i + zStart.size());
}

struct CheckLine {
    std::string zName;
    std::string zKind;   // "guarantee" or "note"
    long lCount = 0;
};

inline std::vector<CheckLine> CheckLines(const std::string& zReport) {
    std::vector<CheckLine> a;
    std::istringstream in(zReport);
    std::string zLine;
    while (std::getline(in, zLine)) {
        size_t iCount = zLine.find("\"count\": ");
        if (zLine.find("{\"name\": ") == std::string::npos || iCount == std::string::npos) continue;
        a.push_back({Field(zLine, "name"), Field(zLine, "kind"), std::atol(zLine.c_str() + iCount + 9)});
    }
    return a;
}

// The count of every check in a report, by name.
inline std::map<std::string, long> CheckCounts(const std::string& zReport) {
    std::map<std::string, long> m;
    for (const CheckLine& t : CheckLines(zReport)) m[t.zName] = t.lCount;
    return m;
}

// The checks that broke, guarantees and notes, in the report's order.
inline std::vector<std::string> BrokenChecks(const std::string& zReport) {
    std::vector<std::string> az;
    for (const CheckLine& t : CheckLines(zReport)) {
        if (t.lCount > 0) az.push_back(t.zName);
    }
    return az;
}

// The guarantees (not the notes) that broke, in the report's order.
inline std::vector<std::string> BrokenGuarantees(const std::string& zReport) {
    std::vector<std::string> az;
    for (const CheckLine& t : CheckLines(zReport)) {
        if (t.zKind == "guarantee" && t.lCount > 0) az.push_back(t.zName);
    }
    return az;
}

}  // namespace checktest
