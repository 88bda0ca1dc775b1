#pragma once

#include <cstdint>
#include <string>

namespace tcrypto {

// A three-part version number; its text form is "major.minor.patch".
struct version {
    version() = default;
    version(uint32_t major_number, uint16_t minor_number, uint16_t patch_number)
        : major{major_number}, minor{minor_number}, patch{patch_number} {}
    virtual ~version() = default;

    std::string to_string() const;

    uint32_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
};

// The version of this library, as text ("0.1.0").
std::string get_version();

}  // namespace tcrypto
