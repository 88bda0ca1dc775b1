#pragma once

// What the benchmark process has used, every thread counted: its CPU time
// (on a shared machine the wall-clock rate depends on what else runs, this
// does not) and the peak of its resident size.

#include <sys/resource.h>

inline double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The largest resident size the process has had so far, in KiB.
inline long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}
