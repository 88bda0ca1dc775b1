// Merge time of one server reply per kind (domains with visible users,
// instances, audits, messages) into an encrypted domain database, beside
// the floor: the same rows written with plain prepared INSERTs in one
// transaction. And the time of a list read of 10,000 rows on one thread
// while merges keep writing on another.

#include "api/readers/DbBackedReaders.h"
#include "api/sync/AuditUpdaters.h"
#include "api/sync/DomainUpdaters.h"
#include "api/sync/InstanceUpdaters.h"
#include "api/sync/MessageListUpdater.h"
#include "cdrc/Context.h"
#include "db/Database.h"
#include "db/Records.h"
#include "db/Schema.h"
#include "db/UserConfig.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace cdrc;

// Times two routes by which the same records reach a newly made database: as JSON through an
// updater, and as record structs inserted directly. A kind and a row count arrive as benchmark
// arguments; Reply and InsertPlainRows each turn them into data, so the two must be edited
// together or the floor stops describing the same work. Database setup and teardown stay outside
// the measured time in both. The concurrent case instead keeps one database for its whole run,
// shared by a reading loop and a writer thread that is joined before the database goes away.
enum Kind { kDomains = 0, kInstances = 1, kAudits = 2, kMessages = 3 };

// Indexed by the Kind value, so the order must follow the enum: kAudits is 2 and picks "audits".
const char* const kKindNames[] = {"domains", "instances", "audits", "messages"};

// A fresh encrypted domain database in a folder of its own.
struct Store {
    // Declared first so that it is destroyed last: settings, which was given a pointer to the
    // database, goes first, then the database, and only then the folder that holds its file.
    QTemporaryDir dir;
    std::unique_ptr<db::Database> database;
    std::unique_ptr<UserConfig> settings;

    Store() {
        database = std::make_unique<db::Database>(dir.filePath(QStringLiteral("domain.db")));
        // The key has to be set before the schema is created, because creating the tables is the
        // first write and must already be encrypted.
        database->setCipherKey(QByteArrayLiteral("sync-bench-key"));
        // Without tables there is nothing to measure, so a failed setup ends the process instead
        // of yielding a number.
        if (!db::CreateDomainDbSchema(*database)) std::abort();
        settings = std::make_unique<UserConfig>(Context{}, database.get());
    }
};

// Pads the number with zeros to six digits: Code("dom", 7) gives "dom-000007". Different numbers
// give different codes, so the rows of one reply do not collide, and up to 999999 the codes sort
// as text in numeric order.
QString Code(const char* prefix, int i) {
    return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(i, 6, 10, QLatin1Char('0'));
}

// Builds the reply in memory, with count entries of one kind in its data array. The content
// depends on the arguments alone, so callers can make it once before timing starts and merge it
// repeatedly. A count of 0 gives an empty array.
QJsonObject Reply(Kind kind, int count) {
    QJsonArray data;
    for (int i = 0; i < count; ++i) {
        switch (kind) {
        case kDomains:
            data.append(
                QJsonObject{{"domainCode", Code("dom", i)},
                            {"domainName", QStringLiteral("Domain %1").arg(i)},
                            {"domainPubKey", Code("04pub", i)},
                            {"domainStatus", 1},
                            {"authUserId", "u-1"},
                            {"payType", 1},
                            {"createTime", "2024-05-06 07:08:09"},
                            {"updateTime", "2024-05-06 07:08:09"},
                            {"visibleUsers", QJsonArray{QJsonObject{{"authUserId", "u-1"}, {"authUserName", "alice"}},
                                                        QJsonObject{{"authUserId", "u-2"}, {"authUserName", "bob"}}}}});
            break;
        case kInstances:
            // volumnSize and expireTime are written as doubles because they do not fit a 32-bit
            // int; a double holds whole numbers exactly up to 2^53, so nothing is rounded.
            // 10737418240 is 10 x 2^30.
            data.append(QJsonObject{{"instanceCode", Code("ins", i)},
                                    {"domainCode", "dom-1"},
                                    {"instanceName", QStringLiteral("Instance %1").arg(i)},
                                    {"instanceStatus", 1},
                                    {"authUserId", "u-1"},
                                    {"volumnSize", 10737418240.0},
                                    {"expireTime", 1735689600000.0},
                                    {"createTime", "2024-05-06 07:08:09"}});
            break;
        case kAudits:
            // The two file sizes add up to 3500 and the second file has no fileHash. The plain
            // audit row repeats that total, the file count of 2 and the missing hash.
            data.append(QJsonObject{{"applyCode", Code("ap", i)},
                                    {"applyType", 2},
                                    {"domainCode", "dom-1"},
                                    {"instanceCode", "ins-1"},
                                    {"authUserId", "u-1"},
                                    {"applyTime", "2024-05-06 07:08:09"},
                                    {"applyReason", "export"},
                                    {"fileList", QJsonArray{QJsonObject{{"fileCode", "f-1"},
                                                                        {"fileName", "report.pdf"},
                                                                        {"fileHash", "ab12"},
                                                                        {"fileSize", 1000},
                                                                        {"isMaster", 1},
                                                                        {"isApproved", 0}},
                                                            QJsonObject{{"fileCode", "f-2"},
                                                                        {"fileName", "data.csv"},
                                                                        {"fileSize", 2500},
                                                                        {"isMaster", 0},
                                                                        {"isApproved", 0}}}}});
            break;
        case kMessages:
            data.append(QJsonObject{
                {"messageCode", Code("msg", i)},
                {"message", "Export approved"},
                {"isRead", 0},
                {"createTime", "2024-05-06 07:08:09"},
                {"extInfo",
                 QJsonObject{{"event", "MSG_EXPORT_FILE"}, {"applyCode", Code("ap", i)}, {"domainCode", "dom-1"}}}});
            break;
        }
    }
    return QJsonObject{{"resultCode", 200}, {"serverTime", 1715000000}, {"data", data}};
}

// The updater is handed plain pointers into the store, so it has to be destroyed before the store
// is.
std::unique_ptr<ApiDataUpdater> MakeUpdater(Kind kind, Store& store) {
    db::Database* d = store.database.get();
    switch (kind) {
    case kDomains: return std::make_unique<DomainChangesUpdater>(d, store.settings.get(), QString());
    case kInstances: return std::make_unique<InstanceChangesUpdater>(d, store.settings.get(), QString());
    case kAudits: return std::make_unique<AuditChangesUpdater>(d, store.settings.get(), QString());
    case kMessages:
        return std::make_unique<MessageListUpdater>(d, store.settings.get(), QString(), QStringLiteral("u-1"), 0, -1);
    }
    // Reached only with a value outside the enum, since each enumerator returns above.
    return nullptr;
}

// The rows the merge of Reply(kind, count) stores, for the floor.
bool InsertPlainRows(Kind kind, int count, db::Database& d) {
    // One transaction around the whole loop means the floor pays for one commit, not for one per
    // row. Each insert call inside still carries a single record, so 1000 instances take 1000
    // calls.
    return d.runTransaction([&](db::Database& t) {
        for (int i = 0; i < count; ++i) {
            bool ok = true;
            switch (kind) {
            case kDomains: {
                db::Domain row;
                row.domain_code = Code("dom", i).toStdString();
                row.name = QStringLiteral("Domain %1").arg(i).toStdString();
                row.public_key = Code("04pub", i).toStdString();
                row.creator = "u-1";
                row.status = 1;
                row.sync_status = 2;
                // 1714979289 is 2024-05-06 07:08:09 in UTC seconds, the time that the reply
                // carries as text.
                row.created_at = row.updated_at = 1714979289;
                // The id column is left out of the INSERT, so the struct's unset id is not written
                // as if it were a real one.
                ok = t.insertObjects(db::kDomainTable, std::vector<db::Domain>{row},
                                     db::Domain::getObjectRelationBinding().fieldsWithout("id"));
                db::VisibleUser a;
                a.domain_code = row.domain_code;
                a.auth_user_id = "u-1";
                a.auth_user_name = "alice";
                // The copy keeps the domain code, so both users belong to the same domain and only
                // the user's id and name differ.
                db::VisibleUser b = a;
                b.auth_user_id = "u-2";
                b.auth_user_name = "bob";
                const auto fields = db::VisibleUser::getObjectRelationBinding().fieldsWithout("id");
                // A domain costs three inserts, one for itself and two for its users: 10,000
                // domains write 30,000 rows. The && chain keeps an earlier failure from being
                // overwritten by a later success.
                ok = ok && t.insertObjects(db::kVisibleUserTable, std::vector<db::VisibleUser>{a}, fields) &&
                     t.insertObjects(db::kVisibleUserTable, std::vector<db::VisibleUser>{b}, fields);
                break;
            }
            case kInstances: {
                db::Instance row;
                row.instance_code = Code("ins", i).toStdString();
                row.domain_code = "dom-1";
                row.name = QStringLiteral("Instance %1").arg(i).toStdString();
                row.status = 1;
                row.sync_status = 2;
                row.creator = "u-1";
                row.volumn_size = 10737418240u;
                row.expire_at = 1735689600000u;
                row.created_at = 1714979289;
                ok = t.insertObjects(db::kInstanceTable, std::vector<db::Instance>{row},
                                     db::Instance::getObjectRelationBinding().fieldsWithout("id"));
                break;
            }
            case kAudits: {
                db::Audit row;
                row.apply_code = Code("ap", i).toStdString();
                row.apply_type = 2;
                row.domain_code = "dom-1";
                row.instance_code = "ins-1";
                row.applicant = "u-1";
                row.file_count = 2;
                row.total_file_size = 3500;
                row.sync_status = 2;
                row.apply_time = 1714979289;
                row.reason = "export";
                // The adjacent literals join into one JSON array. The keys stand in alphabetical
                // order, which is also how Qt writes a QJsonObject.
                row.file_paths =
                    R"([{"file_code":"f-1","file_hash":"ab12","file_name":"report.pdf","file_size":1000,)"
                    R"("is_approved":0,"is_master":1,"status":0},{"file_code":"f-2","file_name":"data.csv",)"
                    R"("file_size":2500,"is_approved":0,"is_master":0,"status":0}])";
                ok = t.insertObjects(db::kAuditTable, std::vector<db::Audit>{row},
                                     db::Audit::getObjectRelationBinding().fieldsWithout("id"));
                break;
            }
            case kMessages: {
                db::Message row;
                // Messages are inserted with all their fields, id included, so each needs its own
                // value here; the ids run from 1 to count.
                row.id = static_cast<uint64_t>(i) + 1;
                row.recipient = "u-1";
                row.message_code = Code("msg", i).toStdString();
                row.content = "Export approved";
                row.time = row.created_at = 1714979289;
                ok = t.insertObjects(db::kMessageTable, std::vector<db::Message>{row});
                break;
            }
            }
            // The first failed insert ends the loop and hands false to runTransaction, so the
            // caller does not take a partly filled table for a result.
            if (!ok) return false;
        }
        return true;
    });
}

// Gives each iteration a new store, so each merge meets empty tables and measures inserting, not
// updating rows left by the merge before.
void BM_Merge(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const QJsonObject reply = Reply(kind, count);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        auto updater = MakeUpdater(kind, *store);
        state.ResumeTiming();
        if (!updater->DoUpdate(reply)) state.SkipWithError("merge failed");
        state.PauseTiming();
        // The updater goes before the store it points into. Both are released while the clock is
        // stopped, so closing the database and deleting its folder are not counted.
        updater.reset();
        store.reset();
        // The clock must be running again when the loop ends, because the library stops it there
        // itself.
        state.ResumeTiming();
    }
    state.SetLabel(std::string(kKindNames[kind]) + " merge");
    // Counts top-level entries, not table rows: a domain with its two users is one item, here and
    // in the floor, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_PlainInsertFloor(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        state.ResumeTiming();
        // Record structs are filled inside the timed call, so the floor includes making the
        // strings, whereas BM_Merge builds its JSON before the loop.
        if (!InsertPlainRows(kind, count, *store->database)) state.SkipWithError("insert failed");
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetLabel(std::string(kKindNames[kind]) + " plain INSERT floor");
    state.SetItemsProcessed(state.iterations() * count);
}

// A list of 10,000 rows read on this thread while another thread merges
// the same reply again and again.
void BM_ListReadDuringMerge(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    constexpr int kRows = 10000;
    Store store;
    const QJsonObject reply = Reply(kind, kRows);
    {
        // The first merge runs to its end before the writer starts, so even the first read finds a
        // full table. Returning on failure is possible here because no thread exists yet;
        // destroying a running std::thread would end the process.
        auto updater = MakeUpdater(kind, store);
        if (!updater->DoUpdate(reply)) {
            state.SkipWithError("initial merge failed");
            return;
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> merges{0};
    std::thread writer([&] {
        // The writer makes an updater of its own inside the thread, which is destroyed before join
        // returns and so before the store.
        auto updater = MakeUpdater(kind, store);
        while (!stop) {
            if (updater->DoUpdate(reply)) ++merges;
        }
    });
    db::Database* d = store.database.get();
    size_t rows = 0;
    for (auto _ : state) {
        switch (kind) {
        case kDomains: rows = DomainListApi(d, store.settings.get(), QString()).ReadFromDb().size(); break;
        case kInstances:
            // "dom-1" is the domainCode that Reply gives each instance and audit, and the 2 passed
            // for audits equals their applyType, so these reads are expected to return all 10,000
            // rows.
            rows = InstanceListApi(d, store.settings.get(), QString()).ReadFromDb(QStringLiteral("dom-1")).size();
            break;
        case kAudits:
            rows = AuditListApi(d, store.settings.get(), QString()).ReadFromDb(QStringLiteral("dom-1"), 2).size();
            break;
        case kMessages: rows = MessageListApi(d, store.settings.get(), QString()).ReadFromDb().size(); break;
        }
        benchmark::DoNotOptimize(rows);
    }
    stop = true;
    // The thread uses store, reply, stop and merges by reference, so it has to finish before they
    // leave scope. After the join the merge count no longer changes and can go into the label.
    writer.join();
    // rows holds the count of the last read. The merges repeat the same codes, so the table is
    // expected to stay at 10,000 rows.
    if (rows != static_cast<size_t>(kRows)) state.SkipWithError("list read saw a partial table");
    state.SetLabel(std::string(kKindNames[kind]) + " list read, " + std::to_string(merges.load()) +
                   " merges meanwhile");
}

// Registers four kinds times two counts, eight runs for each benchmark it is applied to; the kind
// arrives as range(0) and the count as range(1).
void MergeArgs(benchmark::internal::Benchmark* b) {
    for (int kind = kDomains; kind <= kMessages; ++kind) {
        for (int count : {1000, 10000}) b->Args({kind, count});
    }
}

BENCHMARK(BM_PlainInsertFloor)->Apply(MergeArgs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Merge)->Apply(MergeArgs)->Unit(benchmark::kMillisecond)->Iterations(3);
// DenseRange steps by one and includes both ends, so the runs cover 0 to 3, which needs the enum
// values to stay contiguous.
BENCHMARK(BM_ListReadDuringMerge)->DenseRange(kDomains, kMessages)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so whatever is left is a
    // mistyped option and stops the run before any work.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
