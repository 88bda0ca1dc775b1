#pragma once

// Cases of one benchmark measured side by side: every round runs each case
// once, the first case of a round moving on by one each round, so that a
// change in the machine's load falls on every case alike. The report gives,
// per case, the median time and rate over the rounds, the median CPU time of
// the process (its children included), and the ratio to the reference: the
// median over the rounds of (reference time / case time) within one round.
// A ratio of 1.0 is the reference's speed; 0.5 takes twice its time.
//
//   bench::Rounds rounds("seal 256 MiB", bytes);
//   rounds.Reference("chain", [] { ...; return true; });
//   rounds.Case("seal", [] { ...; return true; });
//   rounds.Run(bench::RoundsFromArguments(argc, argv, 5));
//
// A case times itself only when it must leave set-up out (TimedCase): it
// returns the seconds measured, or a negative value on failure.

#include "ProcessCpu.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// CPU time of this process and of its children that have ended.
inline double ProcessAndChildrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return ProcessCpuSeconds() + static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// "--rounds N" among the arguments, else `fallback`.
inline int RoundsFromArguments(int argc, char** argv, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            const int n = std::atoi(argv[i + 1]);
            if (n > 0) return n;
        }
    }
    return fallback;
}

// "--only WORD": run only the reference and the cases whose names contain WORD.
inline std::string OnlyFromArguments(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--only") == 0) return argv[i + 1];
    }
    return {};
}

class Rounds {
public:
    // `bytes`: what one run of a case moves, for the rate column (0: none).
    Rounds(std::string title, unsigned long long bytes) : title_(std::move(title)), bytes_(bytes) {}

    // The case the others are measured against; exactly one.
    void Reference(std::string name, std::function<bool()> run) { Add(std::move(name), Timed(std::move(run)), true); }
    void Case(std::string name, std::function<bool()> run) { Add(std::move(name), Timed(std::move(run)), false); }
    // A case that times itself and returns seconds, negative on failure.
    void TimedCase(std::string name, std::function<double()> run) { Add(std::move(name), std::move(run), false); }
    void TimedReference(std::string name, std::function<double()> run) { Add(std::move(name), std::move(run), true); }

    // Leaves out every case but the reference whose name lacks `word` (empty: keep all).
    void Only(const std::string& word) {
        if (word.empty()) return;
        std::vector<Entry> kept;
        for (Entry& e : entries_)
            if (e.reference || e.name.find(word) != std::string::npos) kept.push_back(std::move(e));
        entries_ = std::move(kept);
    }

    // Runs the rounds, printing one line per round as it ends, then the report.
    void Run(int rounds) {
        const std::size_t n = entries_.size();
        for (int round = 0; round < rounds; ++round) {
            std::printf("round %d/%d:", round + 1, rounds);
            for (std::size_t k = 0; k < n; ++k) {
                Entry& e = entries_[(static_cast<std::size_t>(round) + k) % n];
                const double cpuBefore = ProcessAndChildrenCpuSeconds();
                const double seconds = e.run();
                const double cpu = ProcessAndChildrenCpuSeconds() - cpuBefore;
                e.seconds.push_back(seconds);
                e.cpu.push_back(cpu);
                if (seconds < 0) {
                    std::printf(" [%s FAILED]", e.name.c_str());
                } else {
                    std::printf(" [%s %.3f s]", e.name.c_str(), seconds);
                }
                std::fflush(stdout);
            }
            std::printf("\n");
        }
        Report(rounds);
    }

    // Median of the per-round ratios reference / `name`, or 0 when it cannot be given.
    double Ratio(const std::string& name, const std::string& to) const {
        const Entry* a = Find(name);
        const Entry* b = Find(to);
        if (!a || !b) return 0.0;
        std::vector<double> ratios;
        for (std::size_t r = 0; r < a->seconds.size() && r < b->seconds.size(); ++r) {
            if (a->seconds[r] > 0 && b->seconds[r] > 0) ratios.push_back(b->seconds[r] / a->seconds[r]);
        }
        return Median(ratios);
    }

    // One extra line: `name` against `other` (for instance a second reference).
    void Compare(const std::string& name, const std::string& other) const {
        const double ratio = Ratio(name, other);
        if (ratio > 0) std::printf("  %s vs %s: %.2f\n", name.c_str(), other.c_str(), ratio);
    }

private:
    struct Entry {
        std::string name;
        std::function<double()> run;
        bool reference = false;
        std::vector<double> seconds;
        std::vector<double> cpu;
    };

    static std::function<double()> Timed(std::function<bool()> run) {
        return [run = std::move(run)] {
            const auto start = std::chrono::steady_clock::now();
            const bool ok = run();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            return ok ? took.count() : -1.0;
        };
    }

    void Add(std::string name, std::function<double()> run, bool reference) {
        Entry e;
        e.name = std::move(name);
        e.run = std::move(run);
        e.reference = reference;
        if (reference) {
            entries_.insert(entries_.begin(), std::move(e));
        } else {
            entries_.push_back(std::move(e));
        }
    }

    const Entry* Find(const std::string& name) const {
        for (const Entry& e : entries_)
            if (e.name == name) return &e;
        return nullptr;
    }

    void Report(int rounds) const {
        const Entry* reference = entries_.empty() || !entries_.front().reference ? nullptr : &entries_.front();
        std::string loadavg = "?";
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            char buffer[64] = {};
            if (std::fgets(buffer, sizeof buffer, f)) {
                loadavg = buffer;
                loadavg = loadavg.substr(0, loadavg.find(' '));
            }
            std::fclose(f);
        }
        std::printf("\n%s: medians of %d interleaved rounds; load average %s\n", title_.c_str(), rounds,
                    loadavg.c_str());
        std::printf("%-36s %10s %11s %10s %8s %s\n", "case", "time s", bytes_ ? "MiB/s" : "", "cpu s", "ratio",
                    reference ? ("(reference: " + reference->name + ")").c_str() : "");
        for (const Entry& e : entries_) {
            std::vector<double> ok;
            std::vector<double> cpu;
            for (std::size_t r = 0; r < e.seconds.size(); ++r) {
                if (e.seconds[r] >= 0) {
                    ok.push_back(e.seconds[r]);
                    cpu.push_back(e.cpu[r]);
                }
            }
            if (ok.empty()) {
                std::printf("%-36s %10s\n", e.name.c_str(), "FAILED");
                continue;
            }
            const double seconds = Median(ok);
            char rate[32] = "";
            if (bytes_ && seconds > 0)
                std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(bytes_) / (1 << 20) / seconds);
            char ratio[32] = "";
            if (reference)
                std::snprintf(ratio, sizeof ratio, "%.2f", e.reference ? 1.0 : Ratio(e.name, reference->name));
            std::printf("%-36s %10.3f %11s %10.3f %8s%s\n", e.name.c_str(), seconds, rate, Median(cpu), ratio,
                        ok.size() < e.seconds.size() ? "  (some rounds failed)" : "");
        }
    }

    std::string title_;
    unsigned long long bytes_;
    std::vector<Entry> entries_;
};

}  // namespace bench
