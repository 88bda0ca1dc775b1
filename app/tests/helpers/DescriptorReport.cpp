// A program for the tests of what the desktop program starts: it writes
// what it was started with to the file $CINDREL_DESCRIPTOR_REPORT, then ends.
//
//   app_descriptor_report [arguments...]
//
// The report holds one line per descriptor open at its start,
// "fd <number> <target>", then "parent <pid>", one "argument <text>" line
// per argument and one "env <name>=<value>" line per variable of its
// environment. It is written to "<report>.tmp" and renamed into place, so a
// report that exists is whole. Exit code 2 when the variable is not set, 3
// when the report cannot be written.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    const char* report = std::getenv("CINDREL_DESCRIPTOR_REPORT");
    if (report == nullptr || *report == '\0') {
        return 2;
    }
    // Listed before anything of its own is opened; the listing's own
    // descriptor is left out.
    std::vector<std::string> lines;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return 3;
    }
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == own) {
            continue;
        }
        char target[4096];
        const ssize_t length = ::readlinkat(own, name.c_str(), target, sizeof target - 1);
        lines.push_back("fd " + name + " " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0));
    }
    ::closedir(folder);
    lines.push_back("parent " + std::to_string(::getppid()));
    for (int i = 1; i < argc; ++i) {
        lines.push_back(std::string("argument ") + argv[i]);
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        lines.push_back(std::string("env ") + *variable);
    }

    const std::string temporary = std::string(report) + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) {
        return 3;
    }
    for (const std::string& line : lines) {
        std::fprintf(out, "%s\n", line.c_str());
    }
    if (std::fclose(out) != 0 || std::rename(temporary.c_str(), report) != 0) {
        return 3;
    }
    return 0;
}
