#pragma once

// Runs `run` with the two syncs of every committed output file (the file's
// and its folder's) left out, to measure what writing durably costs; the
// syncs are back on when it returns or throws.

#include <utility>

#include "tcrypto/replacement_file.h"

namespace bench {

template <typename Run>
auto WithoutSyncs(Run&& run) {
    struct SyncsOff {
        SyncsOff() { tcrypto::internal::set_sync_on_commit(false); }
        ~SyncsOff() { tcrypto::internal::set_sync_on_commit(true); }
        SyncsOff(const SyncsOff&) = delete;
        SyncsOff& operator=(const SyncsOff&) = delete;
    } off;
    return std::forward<Run>(run)();
}

}  // namespace bench
