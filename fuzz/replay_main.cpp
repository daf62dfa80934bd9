// Replays saved inputs through the hostile driver without libFuzzer:
//
//   morz_fuzz_replay [--may-be-empty] PATH...
//
// Each PATH is a file or a directory of files (names starting with '.' are
// skipped). A path that does not exist, a file that cannot be read and a
// directory without inputs are errors (exit code 2), so that a moved or
// emptied corpus cannot pass unnoticed; --may-be-empty lets the directory
// named right after it hold none (the regressions, usually empty). A broken
// rule aborts, as under the fuzzer.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t nData);

namespace {

int Fail(const std::string& zMessage) {
    std::fprintf(stderr, "morz_fuzz_replay: %s\n", zMessage.c_str());
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    size_t nFiles = 0;
    bool bMayBeEmpty = false;
    int nPaths = 0;
    for (int i = 1; i < argc; i++) {
        std::string zArg = argv[i];
        if (zArg == "--may-be-empty") {
            bMayBeEmpty = true;
            continue;
        }
        nPaths++;
        std::filesystem::path tArg(zArg);
        std::error_code ec;
        std::vector<std::filesystem::path> aFiles;
        if (std::filesystem::is_directory(tArg, ec)) {
            for (const auto& tEntry : std::filesystem::directory_iterator(tArg, ec)) {
                if (tEntry.is_regular_file() && tEntry.path().filename().string()[0] != '.') aFiles.push_back(tEntry.path());
            }
            if (ec) return Fail("cannot list " + zArg + ": " + ec.message());
            if (aFiles.empty() && !bMayBeEmpty) return Fail("no inputs in " + zArg);
        } else if (std::filesystem::exists(tArg, ec)) {
            aFiles.push_back(tArg);
        } else {
            return Fail("no such file or directory: " + zArg + (ec ? " (" + ec.message() + ")" : ""));
        }
        bMayBeEmpty = false;
        std::sort(aFiles.begin(), aFiles.end());
        for (const auto& tFile : aFiles) {
            std::ifstream in(tFile, std::ios::binary);
            if (!in) return Fail("cannot read " + tFile.string() + ": " + std::strerror(errno));
            std::vector<uint8_t> ab((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) return Fail("cannot read " + tFile.string());
            std::printf("replaying %s (%zu bytes)\n", tFile.string().c_str(), ab.size());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(ab.data(), ab.size());
            nFiles++;
        }
    }
    if (nPaths == 0) return Fail("usage: morz_fuzz_replay [--may-be-empty] PATH...");
    std::printf("%zu inputs replayed\n", nFiles);
    return 0;
}
