#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

namespace cdrc {

// One file of one stored apply (a whitelist or an export request).
struct AuditInfo {
    QString apply_code;
    QString applicant;  // the applicant's sign-on user id
    QString file_code;
    QString file_name;
    QString file_hash;  // hex
    uint64_t file_size = 0;
    bool is_master = false;
    int32_t status = 0;  // 0 undecided, 1 approved, 2 rejected
    uint64_t apply_time = 0;
    QString instance_code;
    uint64_t expire_time = 0;  // milliseconds, 0 when none

    friend bool operator==(const AuditInfo&, const AuditInfo&) = default;
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::AuditInfo)
