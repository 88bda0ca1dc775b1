#include "tcrypto/path_utils.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace tcrypto {

std::string home_directory() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string();
}

std::string current_directory() { return fs::current_path().generic_string(); }

std::string complete_path(const std::string& path, const std::string& base) {
    const fs::path p(path);
    if (p.has_root_directory()) {
        return p.generic_string();
    }
    return fs::absolute(p, fs::path(base)).generic_string();
}

std::string dirname(const std::string& path) { return fs::path(path).parent_path().generic_string(); }

std::string join_path(const std::string& a, const std::string& b) {
    return (fs::path(a) / fs::path(b)).generic_string();
}

bool is_portable_name(const std::string& name) { return fs::portable_name(name); }

bool is_dir_exists(const std::string& path) { return fs::is_directory(fs::path(path)); }

bool is_file_exists(const std::string& path) { return fs::is_regular_file(fs::path(path)); }

namespace {

// One entry of the tree: a directory is created (with the source's
// attributes), a regular file copied, a symbolic link copied as a link.
// Boost's own copy() of a directory also copies the directory's contents,
// which would collide with the walk that visits them next.
void copy_entry(const fs::path& source, const fs::path& target) {
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_symlink(status)) {
        fs::copy_symlink(source, target);
    } else if (fs::is_directory(status)) {
        fs::create_directory(target, source);
    } else if (fs::is_regular_file(status)) {
        fs::copy_file(source, target);
    } else {
        // Sockets, devices and pipes: let Boost report what it cannot copy.
        fs::copy(source, target);
    }
}

}  // namespace

void copyDirectoryRecursively(const fs::path& from, const fs::path& to) {
    if (!fs::exists(from) || !fs::is_directory(from)) {
        throw std::runtime_error("Source directory " + from.string() + " does not exist or is not a directory");
    }
    if (fs::exists(fs::symlink_status(to))) {
        throw std::runtime_error("Destination directory " + to.string() + " already exists");
    }
    boost::system::error_code ec;
    if (!fs::create_directory(to, ec) || ec) {
        throw std::runtime_error("Cannot create destination directory " + to.string());
    }
    const std::string prefix = from.string();
    for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
        // Every entry's path starts with the source's text; the rest is its
        // place below the source.
        std::string relative = it->path().string();
        relative.erase(0, prefix.size());
        copy_entry(it->path(), to / relative);
    }
}

void copy_directory(const std::string& from, const std::string& to) {
    copyDirectoryRecursively(fs::path(from), fs::path(to));
}

}  // namespace tcrypto
