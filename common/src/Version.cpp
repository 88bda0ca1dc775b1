/*
 * Compares, prints and parses three-part versions, and holds the version of this program. The
 * comparisons rest on Key, and the text forms agree: what operator<< writes, operator>> can read
 * back.
 */
#include "cdrc/Version.h"

#include <stdexcept>
#include <tuple>

namespace cdrc {

namespace {

const Version kCdrcVersion{1, 1, 4};

// The database migration signals carry Versions through queued connections.
[[maybe_unused]] const int kVersionMetaTypeId = qRegisterMetaType<Version>("cdrc::Version");

// Tuples compare part by part as numbers, major first, so 1.10.0 is newer than 1.9.9, which a text
// comparison would get wrong.
auto Key(const Version& v) { return std::make_tuple(v.major, v.minor, v.patch); }

// Also throws when the number before it could not be read, because extraction from a failed stream
// fails too.
void ReadSeparator(std::istream& is) {
    char separator = 0;
    if (!(is >> separator) || separator != '.') throw std::runtime_error("invalid sep in version, expect '.'");
}

}  // namespace

bool operator==(const Version& a, const Version& b) { return Key(a) == Key(b); }
bool operator!=(const Version& a, const Version& b) { return !(a == b); }
bool operator<(const Version& a, const Version& b) { return Key(a) < Key(b); }
bool operator>(const Version& a, const Version& b) { return b < a; }
bool operator<=(const Version& a, const Version& b) { return !(b < a); }
bool operator>=(const Version& a, const Version& b) { return !(a < b); }

std::ostream& operator<<(std::ostream& os, const Version& version) {
    return os << version.major << '.' << version.minor << '.' << version.patch;
}

// Reads into locals first, so a separator that throws leaves the caller's version unchanged:
// "1-2-3" throws at the first '-' with nothing assigned.
std::istream& operator>>(std::istream& is, Version& version) {
    uint32_t majorNumber = 0;
    uint16_t minorNumber = 0;
    uint16_t patchNumber = 0;
    is >> majorNumber;
    ReadSeparator(is);
    is >> minorNumber;
    ReadSeparator(is);
    is >> patchNumber;
    version.major = majorNumber;
    version.minor = minorNumber;
    version.patch = patchNumber;
    return is;
}

std::string ToString(const Version& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

std::string GetCdrcVersion() { return ToString(kCdrcVersion); }

}  // namespace cdrc
