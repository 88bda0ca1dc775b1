#pragma once

#include <QString>

#include <cstdint>

namespace cdrc {

// One entry of the user's local history of peer-to-peer file transfers.
struct TransferRecordInfo {
    int64_t id = 0;       // row id; below 1 for an entry not stored yet
    QString transfer_id;  // the caller's id of the transfer: finds the row again
    int32_t direction = 1;
    QString file_path;
    QString file_name;
    uint64_t size = 0;   // file size in bytes
    uint64_t bytes = 0;  // bytes transferred so far
    QString room_code;   // pickup code of the transfer room
    QString domain_code;
    QString instance_code;
    uint64_t started_at = 0;   // as the caller counts it
    uint64_t finished_at = 0;  // as the caller counts it
    int32_t status = 0;
    QString error;

    friend bool operator==(const TransferRecordInfo&, const TransferRecordInfo&) = default;
};

}  // namespace cdrc
