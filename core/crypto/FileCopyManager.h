#pragma once

#include "crypto/FileJobManager.h"

#include <QString>

namespace cdrc {

// Copies files on a thread of its own, one job after another, with progress
// and cancellation. Job ids start at 0. Lives on the thread that creates it.
class FileCopyManager : public FileJobManager {
    Q_OBJECT

public:
    FileCopyManager() = default;

    Handle CopyFile(const QString& source, const QString& destination);
};

}  // namespace cdrc
