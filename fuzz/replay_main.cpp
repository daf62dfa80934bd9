// Replays saved inputs through the hostile driver without libFuzzer: each
// argument is a file or a directory of files (names starting with '.' are
// skipped). A broken rule aborts, as under the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t nData);

namespace {

int ReplayFile(const std::filesystem::path& tPath) {
    std::ifstream in(tPath, std::ios::binary);
    std::vector<uint8_t> ab((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("replaying %s (%zu bytes)\n", tPath.string().c_str(), ab.size());
    std::fflush(stdout);
    return LLVMFuzzerTestOneInput(ab.data(), ab.size());
}

}  // namespace

int main(int argc, char* argv[]) {
    size_t nFiles = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path tArg(argv[i]);
        std::vector<std::filesystem::path> aFiles;
        if (std::filesystem::is_directory(tArg)) {
            for (const auto& tEntry : std::filesystem::directory_iterator(tArg)) {
                if (tEntry.is_regular_file() && tEntry.path().filename().string()[0] != '.') aFiles.push_back(tEntry.path());
            }
        } else {
            aFiles.push_back(tArg);
        }
        std::sort(aFiles.begin(), aFiles.end());
        for (const auto& tFile : aFiles) {
            ReplayFile(tFile);
            nFiles++;
        }
    }
    std::printf("%zu inputs replayed\n", nFiles);
    return 0;
}
