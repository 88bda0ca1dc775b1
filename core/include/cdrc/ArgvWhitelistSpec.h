#pragma once

#include <QList>
#include <QStringList>

#include <cstdint>

namespace cdrc {

// The command line a whitelisted program must be started with. An empty argv
// means that there is no such specification.
struct ArgvWhitelistSpec {
    QStringList argv;                 // program first
    int32_t match_mode = 0;           // 0 exact, 1 prefix
    QList<int32_t> arg_file_indexes;  // arguments that name files pinned by hash

    friend bool operator==(const ArgvWhitelistSpec&, const ArgvWhitelistSpec&) = default;
};

}  // namespace cdrc
