#pragma once

// Cases of one benchmark measured side by side: every round runs each case
// once, the first case of a round moving on by one each round, so that a
// change in the machine's load falls on every case alike. The report gives,
// per case, the median time over the rounds with the fastest and slowest
// round, the rate, the median CPU time of the process (its children
// included), also per GiB moved, and the ratio to the reference: the median
// over the rounds of (reference time / case time) within one round, with the
// lowest and highest of those per-round ratios. A ratio of 1.0 is the
// reference's speed; 0.5 takes twice its time.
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

// The machine's load average over the last minute, as /proc/loadavg gives
// it ("?" where it cannot be read): what else ran beside the rounds.
inline std::string LoadAverage() {
    std::string loadavg = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, f)) {
            loadavg = buffer;
            loadavg = loadavg.substr(0, loadavg.find(' '));
        }
        std::fclose(f);
    }
    return loadavg;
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
    // A second yardstick: an ordinary case that Only() keeps as it keeps the reference.
    void Baseline(std::string name, std::function<bool()> run) {
        Add(std::move(name), Timed(std::move(run)), false);
        entries_.back().always = true;
    }

    // Runs after every case, outside its time and CPU time (removing what it wrote, say).
    void AfterEach(std::function<void()> after) { after_ = std::move(after); }

    // Leaves out every case but the reference and the baselines whose name lacks `word` (empty: keep all).
    void Only(const std::string& word) {
        if (word.empty()) return;
        std::vector<Entry> kept;
        for (Entry& e : entries_)
            if (e.reference || e.always || e.name.find(word) != std::string::npos) kept.push_back(std::move(e));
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
                if (after_) after_();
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
    double Ratio(const std::string& name, const std::string& to) const { return Median(Ratios(name, {to})); }

    // One extra line: `name` against `other` (for instance a second reference).
    void Compare(const std::string& name, const std::string& other) const {
        PrintRatios("  " + name + " vs " + other + ":", Ratios(name, {other}));
    }

    // One extra line: `name` against whichever of `a` and `b` took longer in
    // the same round, the nearer limit when neither can be beaten.
    void CompareToSlower(const std::string& name, const std::string& a, const std::string& b) const {
        PrintRatios("  " + name + " vs the slower of (" + a + ", " + b + "):", Ratios(name, {a, b}));
    }

private:
    struct Entry {
        std::string name;
        std::function<double()> run;
        bool reference = false;
        bool always = false;
        std::vector<double> seconds;
        std::vector<double> cpu;
    };

    // Per round: the longest time among `to` over the time of `name`;
    // rounds where any of them failed are left out.
    std::vector<double> Ratios(const std::string& name, const std::vector<std::string>& to) const {
        std::vector<double> ratios;
        const Entry* a = Find(name);
        if (!a) return ratios;
        std::vector<const Entry*> others;
        for (const std::string& o : to) {
            const Entry* b = Find(o);
            if (!b) return ratios;
            others.push_back(b);
        }
        for (std::size_t r = 0; r < a->seconds.size(); ++r) {
            double longest = 0;
            bool ok = a->seconds[r] > 0;
            for (const Entry* b : others) {
                ok = ok && r < b->seconds.size() && b->seconds[r] > 0;
                if (ok) longest = std::max(longest, b->seconds[r]);
            }
            if (ok) ratios.push_back(longest / a->seconds[r]);
        }
        return ratios;
    }

    static void PrintRatios(const std::string& label, const std::vector<double>& ratios) {
        if (ratios.empty()) return;
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%s %.2f (rounds %.2f-%.2f)\n", label.c_str(), Median(ratios), *low, *high);
    }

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
        std::printf("\n%s: medians of %d interleaved rounds; load average %s\n", title_.c_str(), rounds,
                    LoadAverage().c_str());
        std::printf("%-36s %8s %15s %9s %8s %9s %6s %11s %s\n", "case", "time s", "min-max s", bytes_ ? "MiB/s" : "",
                    "cpu s", bytes_ ? "cpu s/GiB" : "", "ratio", "min-max",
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
            const auto [fastest, slowest] = std::minmax_element(ok.begin(), ok.end());
            char spread[48];
            std::snprintf(spread, sizeof spread, "%.3f-%.3f", *fastest, *slowest);
            char rate[32] = "";
            char cpu_per_gib[32] = "";
            if (bytes_ && seconds > 0) {
                std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(bytes_) / (1 << 20) / seconds);
                std::snprintf(cpu_per_gib, sizeof cpu_per_gib, "%.3f",
                              Median(cpu) / (static_cast<double>(bytes_) / (1ull << 30)));
            }
            char ratio[32] = "";
            char ratio_spread[48] = "";
            if (reference && e.reference) {
                std::snprintf(ratio, sizeof ratio, "%.2f", 1.0);
            } else if (reference) {
                const std::vector<double> ratios = Ratios(e.name, {reference->name});
                if (!ratios.empty()) {
                    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
                    std::snprintf(ratio, sizeof ratio, "%.2f", Median(ratios));
                    std::snprintf(ratio_spread, sizeof ratio_spread, "%.2f-%.2f", *low, *high);
                }
            }
            std::printf("%-36s %8.3f %15s %9s %8.3f %9s %6s %11s%s\n", e.name.c_str(), seconds, spread, rate,
                        Median(cpu), cpu_per_gib, ratio, ratio_spread,
                        ok.size() < e.seconds.size() ? "  (some rounds failed)" : "");
        }
    }

    std::string title_;
    unsigned long long bytes_;
    std::vector<Entry> entries_;
    std::function<void()> after_;
};

}  // namespace bench
