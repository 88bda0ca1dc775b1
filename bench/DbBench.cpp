// Cost of the encrypted local store beside a plain one: opening a connection
// (the cipher key derivation), and inserting and selecting 10k domain rows in
// one transaction. Argument 1 runs on an encrypted file, 0 on a plain one.
#include "db/Database.h"
#include "db/Records.h"
#include "db/Schema.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using cdrc::db::Database;
using cdrc::db::Domain;

// Rows per transaction. The select benchmark also compares its result count with this number, and
// both row benchmarks scale their reported items by it.
constexpr int kRows = 10000;
const QByteArray kKey("benchmark cipher key text");

// The key is set before the store is handed back, so the schema creation and every later use of a
// keyed store already run with it. Reopening the same file needs the same `keyed` value.
std::unique_ptr<Database> OpenStore(const QString& path, bool keyed) {
    auto db = std::make_unique<Database>(path);
    if (keyed) db->setCipherKey(kKey);
    return db;
}

// Rows differ in code, name, public key and creation time; the other fields are constant, which
// keeps row sizes nearly equal. Row 42 gets "domain-42", "name 42", a public key of 2 + 126 + 2 =
// 130 characters and created_at 1700000042. The id stays unset, and the callers leave that column
// out when they insert.
std::vector<Domain> MakeDomains() {
    std::vector<Domain> rows(kRows);
    for (int i = 0; i < kRows; ++i) {
        Domain& d = rows[static_cast<size_t>(i)];
        d.domain_code = "domain-" + std::to_string(i);
        d.name = "name " + std::to_string(i);
        d.creator = "creator";
        d.status = 1;
        d.sync_status = 2;
        d.description = std::string(120, 'd');
        d.public_key = "04" + std::string(126, 'a') + std::to_string(i);
        d.private_key = std::string(200, 'p');
        d.created_at = 1700000000 + static_cast<uint64_t>(i);
    }
    return rows;
}

const char* Label(bool keyed) { return keyed ? "encrypted" : "plain"; }

void BM_OpenConnection(benchmark::State& state) {
    const bool keyed = state.range(0) != 0;
    QTemporaryDir dir;
    const QString path = dir.filePath("domain.db");
    {
        // This scope creates the schema and closes its connection before timing starts, so the
        // loop below opens an existing file.
        auto db = OpenStore(path, keyed);
        cdrc::db::CreateDomainDbSchema(*db);
    }
    for (auto _ : state) {
        // The store is destroyed at the end of each pass, so the measured time covers closing as
        // well as opening.
        auto db = OpenStore(path, keyed);
        if (!db->canOpen()) state.SkipWithError("open failed");
    }
    state.SetLabel(Label(keyed));
}

void BM_Insert10kInOneTransaction(benchmark::State& state) {
    const bool keyed = state.range(0) != 0;
    QTemporaryDir dir;
    auto db = OpenStore(dir.filePath("domain.db"), keyed);
    cdrc::db::CreateDomainDbSchema(*db);
    const auto rows = MakeDomains();
    const auto fields = Domain::getObjectRelationBinding().fieldsWithout("id");
    for (auto _ : state) {
        state.PauseTiming();
        // Emptying the table makes each pass insert into an empty one instead of replacing the
        // rows of the pass before. The timer is paused, so the deletion is not counted.
        db->deleteObjects(cdrc::db::kDomainTable);
        state.ResumeTiming();
        bool ok = db->runTransaction([&](Database& d) {
            for (const Domain& row : rows) {
                // The first failed insert ends the callback with false, and the pass is then
                // reported as an error.
                if (!d.insertOrReplaceObject(cdrc::db::kDomainTable, row, fields)) return false;
            }
            return true;
        });
        if (!ok) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetLabel(Label(keyed));
}

void BM_Select10kInOneTransaction(benchmark::State& state) {
    const bool keyed = state.range(0) != 0;
    QTemporaryDir dir;
    auto db = OpenStore(dir.filePath("domain.db"), keyed);
    cdrc::db::CreateDomainDbSchema(*db);
    db->insertOrReplaceObjects(cdrc::db::kDomainTable, MakeDomains(),
                               Domain::getObjectRelationBinding().fieldsWithout("id"));
    for (auto _ : state) {
        size_t count = 0;
        db->runTransaction([&](Database& d) {
            auto rows = d.getAllObjects<Domain>(cdrc::db::kDomainTable);
            // A missing result counts as 0 rows and so fails the check against kRows.
            count = rows ? rows->size() : 0;
            return true;
        });
        if (count != kRows) state.SkipWithError("select failed");
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetLabel(Label(keyed));
}

BENCHMARK(BM_OpenConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert10kInOneTransaction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select10kInOneTransaction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
