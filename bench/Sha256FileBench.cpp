// Throughput of Sha256File, and of the export's read of a checked real path
// (ReadSingleApplyFile, pinned), on a 1 GiB file beside the system's
// sha256sum on the same file in the same run. The file is read once before timing so that
// both read it from the page cache; each also checks the other's digest.
#include "ops/formats/InstanceApplyFiles.h"
#include "ops/formats/SingleApplyFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr qint64 kFileBytes = qint64(1) << 30;

struct BenchFile {
    QTemporaryDir dir;
    QString path;
    QString expected;
};

BenchFile& File() {
    static BenchFile file = [] {
        BenchFile f;
        f.path = f.dir.filePath(QStringLiteral("one-gib.bin"));
        QFile out(f.path);
        if (!out.open(QIODevice::WriteOnly)) std::abort();
        QByteArray block(1 << 20, Qt::Uninitialized);
        quint32 x = 2463534242u;  // xorshift: incompressible, reproducible content
        for (qint64 written = 0; written < kFileBytes; written += block.size()) {
            for (qsizetype i = 0; i < block.size(); ++i) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                block[i] = static_cast<char>(x);
            }
            if (out.write(block) != block.size()) std::abort();
        }
        out.close();
        f.expected = cdrc::instance_apply::Sha256File(f.path);  // also warms the page cache
        return f;
    }();
    return file;
}

QString RunSha256sum(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("sha256sum"), {path});
    if (!p.waitForFinished(-1) || p.exitCode() != 0) return {};
    return QString::fromLatin1(p.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

void BM_Sha256File(benchmark::State& state) {
    BenchFile& f = File();
    for (auto _ : state) {
        const QString digest = cdrc::instance_apply::Sha256File(f.path);
        if (digest != f.expected) state.SkipWithError("digest differs");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ExportFileRead(benchmark::State& state) {
    BenchFile& f = File();
    const QString realPath = QFileInfo(f.path).canonicalFilePath();
    for (auto _ : state) {
        cdrc::SingleApplyFile file;
        if (cdrc::ReadSingleApplyFile(realPath, true, &file) != cdrc::SingleApplyFileRead::kOk ||
            file.hash != f.expected) {
            state.SkipWithError("export read failed or digest differs");
        }
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_ExportFileRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sum(benchmark::State& state) {
    BenchFile& f = File();
    for (auto _ : state) {
        const QString digest = RunSha256sum(f.path);
        if (digest != f.expected) state.SkipWithError("sha256sum digest differs");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
