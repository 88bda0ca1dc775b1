#pragma once

// Whole-file helpers that the tests of this folder share: they read, write
// and list files on disk with the standard library alone, as the code under
// test does.

#include <filesystem>
#include <set>
#include <string>

// Every byte of the file at `path` (empty when it cannot be read).
std::string Slurp(const std::filesystem::path& path);

// Replaces whatever is at `path` with a file holding `content`.
void Put(const std::filesystem::path& path, const std::string& content);

// The names of the entries in `folder`, in order.
std::set<std::string> Names(const std::filesystem::path& folder);
