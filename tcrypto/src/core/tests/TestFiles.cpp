/*
 * Moves whole files between disk and strings in binary mode, so bytes pass unchanged, and lists a
 * folder without descending into subfolders.
 */
#include "TestFiles.h"

#include <fstream>
#include <sstream>

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void Put(const std::filesystem::path& path, const std::string& content) {
    // The temporary stream closes when this statement ends, so a following Slurp sees the content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::set<std::string> Names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}
