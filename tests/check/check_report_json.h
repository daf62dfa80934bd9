// Reading the checking layer's JSON report (MORZ_CHECK_REPORT) in tests.
#pragma once

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace checktest {

// The count of every check in a report, by name.
inline std::map<std::string, long> CheckCounts(const std::string& zReport) {
    std::map<std::string, long> m;
    std::regex reCheck("\\{\"name\": \"([a-z-]+)\", \"kind\": \"[a-z]+\", .*\"count\": ([0-9]+)");
    std::istringstream in(zReport);
    std::string zLine;
    std::smatch match;
    while (std::getline(in, zLine)) {
        if (std::regex_search(zLine, match, reCheck)) m[match[1]] = std::stol(match[2]);
    }
    return m;
}

// The guarantees (not the notes) that broke, in the report's order.
inline std::vector<std::string> BrokenGuarantees(const std::string& zReport) {
    std::vector<std::string> az;
    std::regex reBroken("\\{\"name\": \"([a-z-]+)\", \"kind\": \"guarantee\", .*\"count\": [1-9]");
    std::istringstream in(zReport);
    std::string zLine;
    std::smatch match;
    while (std::getline(in, zLine)) {
        if (std::regex_search(zLine, match, reBroken)) az.push_back(match[1]);
    }
    return az;
}

}  // namespace checktest
