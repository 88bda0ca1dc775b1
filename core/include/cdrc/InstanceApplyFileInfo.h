#pragma once

#include "cdrc/ArgvWhitelistSpec.h"

#include <QString>

#include <cstdint>

namespace cdrc {

// One file of an instance application: a program, a file it depends on, or a
// file to export.
struct InstanceApplyFileInfo {
    QString file_name;
    QString file_path;
    QString file_code;
    QString file_hash;  // SHA-256, 64 lower-case hex digits
    uint64_t file_size = 0;
    int32_t is_master = -1;  // 1 the program itself, 0 a file it depends on, -1 unset
    ArgvWhitelistSpec argv_spec;
    QString spec_hash;

    friend bool operator==(const InstanceApplyFileInfo&, const InstanceApplyFileInfo&) = default;
};

}  // namespace cdrc
