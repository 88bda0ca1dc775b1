#pragma once

#include "cdrc/InstanceApplyFileInfo.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>

namespace cdrc {

// One security domain instance as the façade hands it over and returns it.
// The fields `volumn_id` and `volumn_size` keep the spelling of the stored
// columns.
struct InstanceInfo {
    QString instance_code;
    QString domain_code;
    QString name;
    int32_t total_run_time = 0;
    QString volumn_id;
    uint64_t volumn_size = 0;
    QString disk_partition;
    QString creator;  // the creator's sign-on user id
    uint32_t status = 0;
    uint32_t sync_status = 0;
    uint64_t created_at = 0;
    QList<InstanceApplyFileInfo> apply_files;
    int32_t sarnix_domain_id = 0;
    uint64_t expire_at = 0;
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::InstanceInfo)
