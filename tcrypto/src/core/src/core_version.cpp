/*
 * Writes a version's three numbers as dotted decimal text.
 */
#include "tcrypto/core_version.h"

namespace tcrypto {

std::string version::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Built anew each call: "0.1.0".
std::string get_version() { return version(0, 1, 0).to_string(); }

}  // namespace tcrypto
