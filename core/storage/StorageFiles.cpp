/*
 * Implements the storage layer's small text and path helpers as free functions that keep no state
 * between calls. The file queries ask the operating system through stat and realpath and tell of a
 * failure through their return value. The disk root lookup is a fixed refusal that fills its
 * outputs the same way for each path.
 */
#include "storage/StorageFiles.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

namespace cdrc::storage {

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsTrimmed(text[begin])) ++begin;
    while (end > begin && IsTrimmed(text[end - 1])) --end;
    // For text of blanks only, begin has reached end and the result is empty; " a b\n" gives begin
    // 1, end 4 and so "a b".
    return text.substr(begin, end - begin);
}

std::string NormalizePath(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string GetFileName(const std::string& path) {
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

int64_t GetFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool ResolveRealPath(const std::string& path, std::string* realPath) {
    if (realPath) realPath->clear();
    if (path.empty()) return false;
    // Given a null buffer, realpath allocates the result itself, so it must be freed once it has
    // been copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return false;
    if (realPath) *realPath = resolved;
    std::free(resolved);
    return true;
}

bool ResolveDiskRootDir(const std::string&, std::string* rootDir, Notification* error) {
    if (rootDir) rootDir->clear();
    if (error) *error = Notification(Notification::kStoragePlatformUnsupported, Notification::kError);
    return false;
}

}  // namespace cdrc::storage
