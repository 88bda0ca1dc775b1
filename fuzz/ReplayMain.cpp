// A plain main for a fuzz target: replays files through it once each, in
// the ordinary (gcc, sanitizer) build, so that every seed and every input
// that once found a fault runs as a test.
//
//   fuzz_replay_<target> <file or folder>...
//
// A folder is replayed file by file in name order; its "NOTES" file (one
// line per regression input) is not an input. An input that does not end
// within kWatchdogSeconds ends the run as a hang. Exit status 0 when every
// input ran through; a broken property or a sanitizer report aborts.

#include "FuzzSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// Generous: a healthy input takes milliseconds even on a loaded machine.
constexpr unsigned kWatchdogSeconds = 120;

// The input being replayed, for the watchdog's message (set before the alarm).
char g_current[4096];

void OnWatchdog(int) {
    static const char head[] = "==fuzz== input did not finish in time (hang): ";
    (void)!::write(STDERR_FILENO, head, sizeof head - 1);
    (void)!::write(STDERR_FILENO, g_current, std::strlen(g_current));
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::_Exit(70);
}

bool Replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::snprintf(g_current, sizeof g_current, "%s", file.c_str());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
    ::alarm(kWatchdogSeconds);
    // A copy of exactly the input's size, so that a read past its end is seen.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
    ::alarm(0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::signal(SIGALRM, OnWatchdog);
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        if (fs::is_directory(path)) {
            std::vector<fs::path> found;
            for (const auto& entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file() && entry.path().filename() != "NOTES") {
                    found.push_back(entry.path());
                }
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.push_back(path);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "no input to replay\n");
        return 2;
    }
    for (const fs::path& file : files) {
        if (!Replay(file)) {
            return 1;
        }
    }
    std::fprintf(stderr, "%zu inputs replayed\n", files.size());
    return 0;
}
