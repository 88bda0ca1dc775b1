// Background file jobs against their references, on one 1 GiB file: sealing
// and unsealing through CryptoManager beside direct seal_file / unseal_file
// calls, and copying through FileCopyManager beside `cp`. Each figure is the
// best of a few rounds, taken in turns; the files stay in the page cache, so
// the figures measure the jobs, not the disk. Also printed: the Progress
// signals the caller's thread received per job. The sealing and copy jobs
// are measured twice: as they run (their output synced to disk before it takes
// its name) and with the syncs left out, to show what durability costs.

#include "crypto/CryptoManager.h"
#include "crypto/FileCopyManager.h"

#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/replacement_file.h"
#include "tcrypto/seal_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = tcrypto::crypto_pack_interface::bytes;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr int kRounds = 3;

QString Hex(const bytes& raw) {
    const auto hex = tcrypto::internal::to_hex(raw);
    return QString::fromLatin1(reinterpret_cast<const char*>(hex.data()), static_cast<qsizetype>(hex.size()));
}

struct Figure {
    double best_seconds = 1e30;
    std::uint64_t progress_signals = 0;
    bool failed = false;
};

// Runs one job of a manager to its end on this thread's event loop.
template <class Manager>
double RunJob(Manager& manager, const std::function<cdrc::Handle()>& make, std::uint64_t* progress, bool* failed) {
    QEventLoop loop;
    std::uint64_t signals_seen = 0;
    bool ended = false;
    QObject context;
    QObject::connect(&manager, &Manager::Progress, &context, [&](uint32_t, uint64_t, uint64_t) { ++signals_seen; });
    QObject::connect(&manager, &Manager::Message, &context, [&](uint32_t, const cdrc::Notification&) { *failed = true; });
    QObject::connect(&manager, &Manager::Canceled, &context, [&](uint32_t) { *failed = true; });
    auto end = [&](uint32_t) {
        ended = true;
        loop.quit();
    };
    QObject::connect(&manager, &Manager::Finish, &context, end);
    QObject::connect(&manager, &Manager::Canceled, &context, end);
    QElapsedTimer timer;
    timer.start();
    make().Start();
    if (!ended) loop.exec();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    *progress = signals_seen;
    return seconds;
}

void Record(Figure& f, double seconds, std::uint64_t progress, bool failed) {
    f.best_seconds = std::min(f.best_seconds, seconds);
    f.progress_signals = progress;
    f.failed = f.failed || failed;
}

double Time(const std::function<bool()>& work, bool* failed) {
    QElapsedTimer timer;
    timer.start();
    if (!work()) *failed = true;
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

bool CopyLoop(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buffer, static_cast<size_t>(n)) == n;
    }
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    return ok;
}

void Print(const char* name, const Figure& f, const Figure* reference) {
    const double mbps = static_cast<double>(kFileSize) / 1e6 / f.best_seconds;
    std::printf("%-28s %8.3f s %9.1f MB/s", name, f.best_seconds, mbps);
    if (reference) {
        const double ratio = reference->best_seconds / f.best_seconds;
        std::printf("   %6.1f%% of the reference's rate", ratio * 100.0);
    }
    if (f.progress_signals) std::printf("   progress signals: %llu", static_cast<unsigned long long>(f.progress_signals));
    if (f.failed) std::printf("   FAILED");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("file-job-bench." + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string plain = (dir / "plain.bin").string();
    const std::string sealed_direct = (dir / "direct.sealed").string();
    const std::string sealed_managed = (dir / "managed.sealed").string();
    const std::string unsealed = (dir / "unsealed.bin").string();
    const std::string copied = (dir / "copied.bin").string();
    {
        std::ofstream out(plain, std::ios::binary);
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> block(1 << 13);
        for (std::uint64_t done = 0; done < kFileSize; done += block.size() * 8) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    auto provider = std::make_shared<tcrypto::default_crypto_pack>();
    const bytes skey = provider->gen_ecc_private_key();
    const bytes pkey = provider->gen_ecc_public_key_from_private_key(skey);
    const QString public_hex = Hex(pkey);
    const QString private_hex = Hex(skey);
    const QString q_plain = QString::fromStdString(plain);

    Figure seal_direct, seal_managed, seal_unsynced, unseal_direct, unseal_managed, cp, copy_loop, copy_managed,
        copy_unsynced;
    cdrc::CryptoManager crypto;
    cdrc::FileCopyManager copier;
    for (int round = 0; round < kRounds; ++round) {
        bool failed = false;
        std::uint64_t progress = 0;

        failed = false;
        progress = 0;
        double s = Time(
            [&] {
                bytes hash;
                tcrypto::seal_file_options options{[&](const tcrypto::seal_file_progress&) { ++progress; }, {}};
                return !tcrypto::seal_file(provider.get(), pkey, plain, sealed_direct, hash, options);
            },
            &failed);
        Record(seal_direct, s, progress, failed);

        failed = false;
        s = RunJob(crypto, [&] { return crypto.EncryptFile(q_plain, QString::fromStdString(sealed_managed), public_hex); },
                   &progress, &failed);
        Record(seal_managed, s, progress, failed);

        failed = false;
        tcrypto::internal::set_sync_on_commit(false);
        s = RunJob(crypto, [&] { return crypto.EncryptFile(q_plain, QString::fromStdString(sealed_managed), public_hex); },
                   &progress, &failed);
        tcrypto::internal::set_sync_on_commit(true);
        Record(seal_unsynced, s, progress, failed);

        failed = false;
        progress = 0;
        s = Time(
            [&] {
                bytes hash;
                tcrypto::unseal_file_options options{[&](const tcrypto::seal_file_progress&) { ++progress; }, {}};
                return tcrypto::unseal_file(provider.get(), skey, sealed_direct, unsealed, hash, options) == 0;
            },
            &failed);
        Record(unseal_direct, s, progress, failed);

        failed = false;
        s = RunJob(crypto,
                   [&] {
                       return crypto.DecryptFile(QString::fromStdString(sealed_managed),
                                                 QString::fromStdString(unsealed), private_hex);
                   },
                   &progress, &failed);
        Record(unseal_managed, s, progress, failed);

        failed = false;
        fs::remove(copied);
        const std::string command = "cp '" + plain + "' '" + copied + "'";
        s = Time([&] { return std::system(command.c_str()) == 0; }, &failed);
        Record(cp, s, 0, failed);

        // The copy job's own pattern (8192-byte reads and writes) on this
        // thread, without signals: what the chunk size alone costs.
        failed = false;
        fs::remove(copied);
        s = Time([&] { return CopyLoop(plain, copied); }, &failed);
        Record(copy_loop, s, 0, failed);

        failed = false;
        s = RunJob(copier, [&] { return copier.CopyFile(q_plain, QString::fromStdString(copied)); }, &progress,
                   &failed);
        Record(copy_managed, s, progress, failed);

        failed = false;
        tcrypto::internal::set_sync_on_commit(false);
        s = RunJob(copier, [&] { return copier.CopyFile(q_plain, QString::fromStdString(copied)); }, &progress,
                   &failed);
        tcrypto::internal::set_sync_on_commit(true);
        Record(copy_unsynced, s, progress, failed);
    }

    std::printf("file size: %llu MiB, best of %d rounds, files in the page cache\n",
                static_cast<unsigned long long>(kFileSize >> 20), kRounds);
    Print("seal_file (direct)", seal_direct, nullptr);
    Print("CryptoManager::EncryptFile", seal_managed, &seal_direct);
    Print("  ... without the syncs", seal_unsynced, &seal_direct);
    Print("unseal_file (direct)", unseal_direct, nullptr);
    Print("CryptoManager::DecryptFile", unseal_managed, &unseal_direct);
    Print("cp", cp, nullptr);
    Print("8192-byte read/write loop", copy_loop, &cp);
    Print("FileCopyManager::CopyFile", copy_managed, &cp);
    Print("  ... without the syncs", copy_unsynced, &cp);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
