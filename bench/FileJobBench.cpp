// Background file jobs against their references, in interleaved rounds
// (Rounds.h), on one 1 GiB file kept in the page cache, so the figures
// measure the jobs, not the disk.
//
// Copying: the reference is the job's own pattern without the job layer, a
// bare loop of 8192-byte reads and writes onto a fresh path on this thread.
// Measured against it: the copy job (FileCopyManager, one Progress per chunk
// received on this thread's event loop) and `cp`, each both onto a fresh path
// and onto an existing file; for information, the bare loop with the job's
// durability (written under a temporary name, synced, renamed) and the job
// with its syncs left out, which show what the sync costs.
//
// Sealing and unsealing: the reference is the direct seal_file / unseal_file
// call on this thread, the case the CryptoManager job doing the same.
//
// A job case fails when a Progress signal is missing or the job does not end
// with Finish.
//
//   FileJobBench [--rounds N] [--only WORD]

#include "Rounds.h"
#include "WithoutSyncs.h"

#include "cdrc/testsupport/TestSupport.h"
#include "crypto/CryptoManager.h"
#include "crypto/FileCopyManager.h"

#include "tcrypto/bytes.h"
#include "tcrypto/crypto_pack.h"
#include "tcrypto/replacement_file.h"
#include "tcrypto/seal_file.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = tcrypto::crypto_pack_interface::bytes;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::size_t kCopyChunk = 8192;

QString Hex(const bytes& raw) {
    const auto hex = tcrypto::internal::to_hex(raw);
    return QString::fromLatin1(reinterpret_cast<const char*>(hex.data()), static_cast<qsizetype>(hex.size()));
}

// Runs one job of a manager to its end on this thread's event loop: its time,
// or -1 when it failed, was cancelled or missed Progress signals (the copy
// job gives one per 8192-byte chunk, the sealing jobs one per 64 KiB chunk
// and one at the start).
template <class Manager>
double RunJob(Manager& manager, const std::function<cdrc::Handle()>& make, std::uint64_t expected_progress) {
    QEventLoop loop;
    std::uint64_t progress = 0;
    bool failed = false;
    bool ended = false;
    QObject context;
    QObject::connect(&manager, &Manager::Progress, &context, [&](uint32_t, uint64_t, uint64_t) { ++progress; });
    QObject::connect(&manager, &Manager::Message, &context,
                     [&](uint32_t, const cdrc::Notification&) { failed = true; });
    auto end = [&](uint32_t) {
        ended = true;
        loop.quit();
    };
    QObject::connect(&manager, &Manager::Finish, &context, end);
    QObject::connect(&manager, &Manager::Canceled, &context, [&](uint32_t id) {
        failed = true;
        end(id);
    });
    const auto start = std::chrono::steady_clock::now();
    make().Start();
    if (!ended) loop.exec();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (progress != expected_progress) {
        std::printf(" [%llu Progress signals, %llu expected]", static_cast<unsigned long long>(progress),
                    static_cast<unsigned long long>(expected_progress));
        failed = true;
    }
    return failed ? -1.0 : took.count();
}

// The copy job's own pattern on this thread: 8192-byte reads and writes,
// nothing else. With `durable`, written as the job writes (through a
// replacement_file: a temporary beside the target, its write-out started as
// it grows, synced, renamed over it).
bool CopyLoop(const std::string& from, const std::string& to, bool durable) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    tcrypto::replacement_file target;
    int out = -1;
    if (durable) {
        if (target.open(to)) out = target.fd();
    } else {
        out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    bool ok = out >= 0;
    char buffer[kCopyChunk];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = durable ? target.write_all(buffer, static_cast<size_t>(n))
                     : ::write(out, buffer, static_cast<size_t>(n)) == n;
    }
    ::close(in);
    if (durable) return ok && target.commit();
    if (out >= 0 && ::close(out) != 0) ok = false;
    return ok;
}

// Times `run` after removing `path`, which it then writes anew.
double OntoFreshPath(const std::string& path, const std::function<double()>& run) {
    std::error_code ec;
    fs::remove(path, ec);
    return run();
}

// Whether a table with these cases has any left after "--only WORD".
bool AnyWanted(const std::string& only, std::initializer_list<const char*> cases) {
    if (only.empty()) return true;
    for (const char* name : cases)
        if (std::string(name).find(only) != std::string::npos) return true;
    return false;
}

double Seconds(const std::function<bool()>& work) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return ok ? took.count() : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int round_count = bench::RoundsFromArguments(argc, argv, 5);
    const std::string only = bench::OnlyFromArguments(argc, argv);
    const cdrc::testsupport::TempDir scratch;
    const fs::path dir = scratch.fsPath();
    const auto in_dir = [&](const char* name) { return (dir / name).string(); };
    const std::string plain = in_dir("plain.bin");
    {
        std::ofstream out(plain, std::ios::binary);
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> block(1 << 13);
        for (std::uint64_t done = 0; done < kFileSize; done += block.size() * 8) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const QString q_plain = QString::fromStdString(plain);
    const std::uint64_t copy_chunks = (kFileSize + kCopyChunk - 1) / kCopyChunk;

    // Copying. The "existing file" cases write onto the copy their previous
    // round left (made once here for the first round).
    cdrc::FileCopyManager copier;
    const auto copy_job = [&](const std::string& to) {
        return RunJob(
            copier, [&] { return copier.CopyFile(q_plain, QString::fromStdString(to)); }, copy_chunks);
    };
    const auto cp = [&](const std::string& to) {
        const std::string command = "cp '" + plain + "' '" + to + "'";
        return Seconds([&] { return std::system(command.c_str()) == 0; });
    };
    // Every case writes onto one of two paths: removed before the case, or
    // left by the case before (made once here for the first).
    const std::string fresh = in_dir("fresh.bin"), existing = in_dir("existing.bin");
    fs::copy_file(plain, existing);

    bench::Rounds copying("copy " + std::to_string(kFileSize >> 20) + " MiB in 8192-byte chunks", kFileSize);
    copying.TimedReference("8 KiB loop, fresh path", [&] {
        return OntoFreshPath(fresh, [&] { return Seconds([&] { return CopyLoop(plain, fresh, false); }); });
    });
    copying.Case("8 KiB loop, existing file", [&] { return CopyLoop(plain, existing, false); });
    copying.TimedCase("copy job, fresh path", [&] { return OntoFreshPath(fresh, [&] { return copy_job(fresh); }); });
    copying.TimedCase("copy job, existing file", [&] { return copy_job(existing); });
    copying.TimedCase("cp, fresh path", [&] { return OntoFreshPath(fresh, [&] { return cp(fresh); }); });
    copying.TimedCase("cp, existing file", [&] { return cp(existing); });
    copying.TimedCase("8 KiB loop, temp + fsync + rename", [&] {
        return OntoFreshPath(fresh, [&] { return Seconds([&] { return CopyLoop(plain, fresh, true); }); });
    });
    copying.TimedCase("copy job without its syncs", [&] {
        return OntoFreshPath(fresh, [&] { return bench::WithoutSyncs([&] { return copy_job(fresh); }); });
    });
    copying.Only(only);
    if (AnyWanted(only,
                  {"8 KiB loop, existing file", "copy job, fresh path", "copy job, existing file", "cp, fresh path",
                   "cp, existing file", "8 KiB loop, temp + fsync + rename", "copy job without its syncs"})) {
        copying.Run(round_count);
        copying.Compare("copy job, fresh path", "cp, fresh path");
        copying.Compare("copy job, existing file", "cp, existing file");
        copying.Compare("copy job, fresh path", "8 KiB loop, temp + fsync + rename");
        std::printf("\n");
    }

    // Sealing and unsealing.
    for (const std::string& copy : {fresh, existing}) {
        std::error_code ec;
        fs::remove(copy, ec);
    }
    if (!AnyWanted(only, {"seal job", "unseal job"})) return 0;
    auto provider = std::make_shared<tcrypto::default_crypto_pack>();
    const bytes skey = provider->gen_ecc_private_key();
    const bytes pkey = provider->gen_ecc_public_key_from_private_key(skey);
    const QString public_hex = Hex(pkey);
    const QString private_hex = Hex(skey);
    // The job and the direct call write onto the same paths, to keep the
    // page cache small.
    const std::string sealed = in_dir("plain.sealed"), unsealed = in_dir("plain.unsealed");
    const std::uint64_t seal_chunks = (kFileSize + tcrypto::kSealChunkSize - 1) / tcrypto::kSealChunkSize + 1;
    cdrc::CryptoManager crypto;
    {
        bytes hash;
        tcrypto::seal_file(provider.get(), pkey, plain, sealed, hash);
    }
    const std::uint64_t sealed_size = fs::file_size(sealed);

    bench::Rounds sealing("seal " + std::to_string(kFileSize >> 20) + " MiB", kFileSize);
    sealing.Reference("seal_file", [&] {
        bytes hash;
        return !tcrypto::seal_file(provider.get(), pkey, plain, sealed, hash);
    });
    sealing.TimedCase("seal job", [&] {
        return RunJob(
            crypto, [&] { return crypto.EncryptFile(q_plain, QString::fromStdString(sealed), public_hex); },
            seal_chunks);
    });
    sealing.Only(only);
    sealing.Run(round_count);
    std::printf("\n");

    bench::Rounds unsealing("unseal " + std::to_string(kFileSize >> 20) + " MiB", sealed_size);
    unsealing.Reference("unseal_file", [&] {
        bytes hash;
        return tcrypto::unseal_file(provider.get(), skey, sealed, unsealed, hash) == 0;
    });
    unsealing.TimedCase("unseal job", [&] {
        return RunJob(
            crypto,
            [&] {
                return crypto.DecryptFile(QString::fromStdString(sealed), QString::fromStdString(unsealed),
                                          private_hex);
            },
            seal_chunks);
    });
    unsealing.Only(only);
    unsealing.Run(round_count);
    return 0;
}
