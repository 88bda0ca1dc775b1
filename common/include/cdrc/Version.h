#pragma once

#include <QMetaType>

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace cdrc {

// Three-part version number; text form "major.minor.patch".
class Version {
public:
    Version() = default;
    Version(uint32_t majorNumber, uint16_t minorNumber, uint16_t patchNumber)
        : major{majorNumber}, minor{minorNumber}, patch{patchNumber} {}
    virtual ~Version() = default;

    Version(const Version&) = default;
    Version& operator=(const Version&) = default;

    uint32_t major{0};
    uint16_t minor{0};
    uint16_t patch{0};
};

bool operator==(const Version& a, const Version& b);
bool operator!=(const Version& a, const Version& b);
bool operator<(const Version& a, const Version& b);
bool operator>(const Version& a, const Version& b);
bool operator<=(const Version& a, const Version& b);
bool operator>=(const Version& a, const Version& b);

std::ostream& operator<<(std::ostream& os, const Version& version);
// Reads "major.minor.patch"; throws std::runtime_error("invalid sep in version,
// expect '.'") on a bad separator. The numbers' own fail state is left to the
// caller to check on the stream.
std::istream& operator>>(std::istream& is, Version& version);

std::string ToString(const Version& version);

// The library version, which is also the current version of the local databases.
std::string GetCdrcVersion();

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::Version)
