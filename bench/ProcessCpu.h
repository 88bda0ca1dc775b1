#pragma once

// CPU time of the whole benchmark process, every thread counted: on a shared
// machine the wall-clock rate depends on what else runs, this does not.

#include <sys/resource.h>

inline double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
