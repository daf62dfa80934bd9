#include "process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {

RunResult RunProgram(const std::string& zProgram, const std::vector<std::string>& azArgs,
                     const std::map<std::string, std::string>& mEnv, const std::string& zWorkDir) {
    RunResult tResult;
    int aiPipe[2];
    // Close-on-exec, so that a program started by another thread of the
    // test never holds this pipe open (dup2 clears the flag on the copy).
    if (pipe2(aiPipe, O_CLOEXEC) != 0) return tResult;

    std::vector<std::string> azEnv;
    for (char** pp = environ; *pp != nullptr; pp++) {
        std::string z = *pp;
        std::string zKey = z.substr(0, z.find('='));
        if (mEnv.count(zKey) == 0) azEnv.push_back(z);
    }
    for (const auto& [zKey, zValue] : mEnv) azEnv.push_back(zKey + "=" + zValue);

    std::vector<std::string> azArgv = {zProgram};
    azArgv.insert(azArgv.end(), azArgs.begin(), azArgs.end());
    std::vector<char*> apArgv, apEnv;
    for (std::string& z : azArgv) apArgv.push_back(&z[0]);
    apArgv.push_back(nullptr);
    for (std::string& z : azEnv) apEnv.push_back(&z[0]);
    apEnv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(aiPipe[1], STDOUT_FILENO);
        close(aiPipe[0]);
        close(aiPipe[1]);
        int iNull = open("/dev/null", O_RDONLY);
        if (iNull >= 0) dup2(iNull, STDIN_FILENO);
        if (!zWorkDir.empty() && chdir(zWorkDir.c_str()) != 0) _exit(121);
        execve(zProgram.c_str(), apArgv.data(), apEnv.data());
        _exit(120);
    }
    close(aiPipe[1]);
    char azBuffer[4096];
    for (;;) {
        ssize_t n = read(aiPipe[0], azBuffer, sizeof(azBuffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tResult.zOutput.append(azBuffer, static_cast<size_t>(n));
    }
    close(aiPipe[0]);
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(iStatus)) tResult.iExitCode = WEXITSTATUS(iStatus);
    if (WIFSIGNALED(iStatus)) tResult.iSignal = WTERMSIG(iStatus);
    return tResult;
}

std::string DemoPath() { return MORZ_DEMO_PATH; }
std::string SimPath() { return MORZ_SIM_PATH; }
std::string SimMissingExportPath() { return MORZ_SIM_MISSING_EXPORT_PATH; }

std::string MakeTempDir() {
    std::string zTemplate = (std::filesystem::temp_directory_path() / "morz-e2e-XXXXXX").string();
    char* sz = mkdtemp(&zTemplate[0]);
    return sz == nullptr ? std::string() : zTemplate;
}

void RemoveTree(const std::string& zDir) {
    std::error_code ec;
    std::filesystem::remove_all(zDir, ec);
}

void CopyFile(const std::string& zFrom, const std::string& zTo) {
    std::filesystem::copy_file(zFrom, zTo, std::filesystem::copy_options::overwrite_existing);
}

std::string ReadFile(const std::string& zPath) {
    std::ifstream in(zPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

std::vector<std::string> SplitLines(const std::string& z) {
    std::vector<std::string> az;
    size_t iStart = 0;
    while (iStart < z.size()) {
        size_t iEnd = z.find('\n', iStart);
        if (iEnd == std::string::npos) iEnd = z.size() - 1;
        az.push_back(z.substr(iStart, iEnd - iStart + 1));
        iStart = iEnd + 1;
    }
    return az;
}

std::string Visible(const std::string& zLine) {
    std::string z;
    for (char c : zLine) {
        if (c == '\n') z += "\\n";
        else if (c == '\r') z += "\\r";
        else z += c;
    }
    return z;
}

}  // namespace

std::string DiffTexts(const std::string& zExpected, const std::string& zActual) {
    if (zExpected == zActual) return std::string();
    // A longest-common-subsequence diff of lines, shown with line ends made
    // visible so that a missing newline or a stray blank shows up.
    std::vector<std::string> a = SplitLines(zExpected), b = SplitLines(zActual);
    size_t n = a.size(), m = b.size();
    std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    std::ostringstream out;
    out << "--- expected\n+++ actual\n";
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            out << "  " << Visible(a[i]) << "\n";
            i++, j++;
        } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
            out << "+ " << Visible(b[j++]) << "\n";
        } else {
            out << "- " << Visible(a[i++]) << "\n";
        }
    }
    return out.str();
}

}  // namespace e2e
