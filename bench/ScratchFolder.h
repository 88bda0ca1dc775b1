#pragma once

// A bench's working folder: made new under $TMPDIR (or /tmp) with a name no
// one had, owner-only, and removed with everything in it when it goes. A
// folder or link of the same name made by someone else is never used, so
// the removal only takes what the bench itself wrote.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = ((tmp && *tmp) ? std::string(tmp) : std::string("/tmp")) + "/" + prefix + ".XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
        path_ = name.data();
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace bench
