#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

// Path helpers over Boost.Filesystem. Results are in generic form ('/'
// separators). Filesystem errors other than a missing path (a permission
// error, for example) leave as boost::filesystem::filesystem_error.
namespace tcrypto {

// $HOME, or an empty string when it is not set.
std::string home_directory();

// The process's current directory.
std::string current_directory();

// path unchanged when it has a root directory, otherwise made absolute
// against base.
std::string complete_path(const std::string& path, const std::string& base);

// The parent path; empty when path has none.
std::string dirname(const std::string& path);

// a and b joined with one separator between them (none is added when a or b
// is empty or b starts with a separator).
std::string join_path(const std::string& a, const std::string& b);

// Boost.Filesystem's portable file name test.
bool is_portable_name(const std::string& name);

// path exists and is a directory (symbolic links followed).
bool is_dir_exists(const std::string& path);

// path exists and is a regular file (symbolic links followed).
bool is_file_exists(const std::string& path);

// Copies the directory tree at from to the new directory to: directories are
// created, regular files copied and symbolic links copied as links. Throws
// std::runtime_error when from is not a directory, when to already exists or
// when to cannot be created; errors while copying the entries leave as
// boost::filesystem::filesystem_error.
void copyDirectoryRecursively(const boost::filesystem::path& from, const boost::filesystem::path& to);
void copy_directory(const std::string& from, const std::string& to);

}  // namespace tcrypto
