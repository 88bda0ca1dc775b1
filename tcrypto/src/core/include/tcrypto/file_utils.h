#pragma once

#include <string>
#include <vector>

namespace tcrypto {

// The whole file as a string of bytes. Throws std::runtime_error
// ("open file failed: " + path) when the file cannot be opened, and
// ("read file failed: " + path) when its bytes cannot all be read.
std::string read_file(const std::string& path);

// Creates or truncates the file and writes content. Throws std::runtime_error
// ("open file failed: " + path) when the file cannot be opened, and
// ("write file failed: " + path) when the bytes cannot all be written.
void write_file(const std::string& path, const std::string& content);

// Runs cmd through the system shell and returns its standard output in pieces
// of at most 127 characters, each ending after a line feed or where the piece
// filled up (line feeds kept). The command's exit status is not reported.
// cmd is run as given: callers must not build it from untrusted input.
// Throws std::runtime_error ("popen() failed!") when the pipe cannot be opened.
std::vector<std::string> exec(const char* cmd);

}  // namespace tcrypto
