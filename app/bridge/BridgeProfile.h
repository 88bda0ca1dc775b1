#pragma once

// What the bridge needs of the server profile the program runs with. The
// program's start-up hands in the profile it chose; tests hand in their own.

#include <QString>

class BridgeProfile {
public:
    virtual ~BridgeProfile() = default;

    // The REST service's base address, for a bridge given none of its own.
    virtual QString apiBaseUrl() const = 0;
    // Name of the profile's folder in the program's local data, which holds
    // the core's log file.
    virtual QString dataRootName() const = 0;
};
