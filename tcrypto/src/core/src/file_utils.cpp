/*
 * Reads and writes whole files in binary mode and collects the output of a shell command. Failures
 * surface as std::runtime_error, so no partial content is returned by a read.
 */
#include "tcrypto/file_utils.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace tcrypto {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        throw std::runtime_error("open file failed: " + path);
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) {
        throw std::runtime_error("read file failed: " + path);
    }
    std::string content(static_cast<size_t>(size), '\0');
    in.seekg(0, std::ios::beg);
    in.read(content.data(), size);
    // Catches a file that shrank after its size was taken.
    if (in.gcount() != size) {
        throw std::runtime_error("read file failed: " + path);
    }
    return content;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        throw std::runtime_error("open file failed: " + path);
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffered bytes, so the failure check has to come after it to see a full
    // disk.
    out.close();
    if (out.fail()) {
        throw std::runtime_error("write file failed: " + path);
    }
}

namespace {

struct pipe_closer {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

std::vector<std::string> exec(const char* cmd) {
    std::unique_ptr<FILE, pipe_closer> pipe(cmd != nullptr ? popen(cmd, "r") : nullptr);
    if (!pipe) {
        throw std::runtime_error("popen() failed!");
    }
    std::vector<std::string> pieces;
    char buffer[128];
    // Each piece holds at most 127 characters and keeps its newline, so a 200-character line
    // arrives as two pieces.
    while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        pieces.emplace_back(buffer);
    }
    return pieces;
}

}  // namespace tcrypto
