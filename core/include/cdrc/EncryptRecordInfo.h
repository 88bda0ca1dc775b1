#pragma once

#include <QString>

#include <cstdint>

namespace cdrc {

// One entry of the user's local history of file encryptions.
struct EncryptRecordInfo {
    int64_t id = 0;  // row id; below 1 for an entry not stored yet
    QString domain_code;
    QString src_path;
    QString dst_path;
    uint64_t size = 0;        // of the source, in bytes
    uint64_t created_at = 0;  // as the caller counts it
    bool ok = false;
    QString error;  // failure text, empty on success

    friend bool operator==(const EncryptRecordInfo&, const EncryptRecordInfo&) = default;
};

}  // namespace cdrc
