/*
 * Fills a local database with rows through raw SQL and checks what the list and detail readers
 * return from it: lists ordered by id, single rows as optionals, and empty answers when nothing
 * matches or no database is given. The fixture supplies the database, settings and fake server,
 * and the readers are built on top of these within each test. One test sends requests to the fake
 * server instead and inspects the posted bodies. The last one runs merges on a second thread while
 * the test thread keeps listing, which ties the readers to transaction boundaries.
 */
#include "SyncTestSupport.h"

#include "api/readers/DbBackedReaders.h"
#include "api/sync/DomainUpdaters.h"

#include <QSignalSpy>

#include <atomic>
#include <thread>

using namespace cdrc;
using cdrc::synctest::Obj;

namespace {

class DbBackedReadersTest : public cdrc::synctest::SyncFixture {
protected:
    // Keeps the order of the rows, so comparing the result with a vector checks sorting and
    // content at once. Works for any row type with an id member.
    template <class R>
    static std::vector<uint64_t> Ids(const std::vector<R>& rows) {
        std::vector<uint64_t> ids;
        for (const R& r : rows) ids.push_back(r.id);
        return ids;
    }
};

TEST_F(DbBackedReadersTest, ListsComeBackOrderedByIdWhateverTheStoredOrder) {
    // Has to run before the inserts: a table without rows gives an empty list.
    EXPECT_TRUE(DomainListApi(db(), settings(), serverUrl()).ReadFromDb().empty());
    // The ids arrive as 5, 2, 9, so neither insertion order nor its reverse gives the expected 2,
    // 5, 9.
    for (int id : {5, 2, 9}) {
        const std::string n = std::to_string(id);
        // The archive flag is id % 2, so 5 and 9 are archived and 2 is not. All three are expected
        // back, which shows that the list does not filter on the flag.
        Sql("INSERT INTO domain (id, domain_code, name, public_key, status, is_archived) VALUES (" + n + ", 'd" + n +
            "', 'n', 'k" + n + "', " + n + ", " + std::to_string(id % 2) + ")");
        Sql("INSERT INTO instance (id, instance_code, domain_code, status) VALUES (" + n + ", 'i" + n + "', 'dom', " +
            n + ")");
        Sql("INSERT INTO audit (id, apply_code, apply_type, domain_code, file_paths) VALUES (" + n + ", 'a" + n +
            "', 1, 'dom', '[{\"file_code\":\"x\"},{\"file_code\":\"y\"}]')");
        // Read status alternates the same way and each message has its own recipient; the list is
        // expected to hold them all.
        Sql("INSERT INTO message (id, message_code, recipient, type, read_status) VALUES (" + n + ", 'm" + n + "', 'r" +
            n + "', " + n + ", " + std::to_string(id % 2) + ")");
    }
    // These two rows differ from the others in domain or apply type. With id 1 they would sort to
    // the front of a list whose filter let them through.
    Sql("INSERT INTO instance (id, instance_code, domain_code) VALUES (1, 'other', 'dom2')");
    Sql("INSERT INTO audit (id, apply_code, apply_type, domain_code) VALUES (1, 'export', 2, 'dom')");
    const std::vector<uint64_t> expected{2, 5, 9};
    EXPECT_EQ(Ids(DomainListApi(db(), settings(), serverUrl()).ReadFromDb()), expected);
    // The padded domain code must still match: the list reader trims it before comparing.
    EXPECT_EQ(Ids(InstanceListApi(db(), settings(), serverUrl()).ReadFromDb(QStringLiteral(" dom "))), expected);
    EXPECT_EQ(Ids(AuditListApi(db(), settings(), serverUrl()).ReadFromDb(QStringLiteral("dom"), 1)), expected);
    EXPECT_EQ(Ids(AuditListApi(db(), settings(), serverUrl()).ReadFromDb(QStringLiteral("dom"), 2)),
              std::vector<uint64_t>{1});
    EXPECT_EQ(Ids(MessageListApi(db(), settings(), serverUrl()).ReadFromDb()), expected);

    AuditListApi audits(db(), settings(), serverUrl());
    // Types 0 and 3 have no rows and yield nothing, so neither value acts as a wildcard for types
    // 1 and 2.
    EXPECT_TRUE(audits.ReadFromDb(QStringLiteral("dom"), 0).empty());
    EXPECT_TRUE(audits.ReadFromDb(QStringLiteral("dom"), 3).empty());
    // Domain codes are compared with case, for audits and for instances alike.
    EXPECT_TRUE(audits.ReadFromDb(QStringLiteral("DOM"), 1).empty());
    EXPECT_TRUE(InstanceListApi(db(), settings(), serverUrl()).ReadFromDb(QStringLiteral("Dom")).empty());
}

TEST_F(DbBackedReadersTest, DetailReadsTrimAsEachQuestionRequires) {
    Sql("INSERT INTO domain (domain_code, name, public_key) VALUES ('dom-1', 'Finance', 'k1')");
    Sql("INSERT INTO instance (instance_code, domain_code, name) VALUES ('ins-1', 'dom-1', 'Box')");
    // One user id stored under two domains. The user lookup takes no domain, so the test pins
    // which of the two rows answers: the one inserted first.
    Sql("INSERT INTO visible_user (domain_code, auth_user_id, account) VALUES ('dom-1', 'u-1', 'first')");
    Sql("INSERT INTO visible_user (domain_code, auth_user_id, account) VALUES ('dom-2', 'u-1', 'second')");

    DomainDetailApi domains(db(), settings(), serverUrl());
    // The tab is trimmed as well as the spaces.
    ASSERT_TRUE(domains.ReadFromDb(QStringLiteral("  dom-1\t")));
    EXPECT_EQ(domains.ReadFromDb(QStringLiteral("dom-1"))->name, "Finance");
    EXPECT_FALSE(domains.ReadFromDb(QStringLiteral("dom-9")));

    InstanceDetailApi instances(db(), settings(), serverUrl());
    ASSERT_TRUE(instances.ReadFromDb(QStringLiteral("ins-1")));
    EXPECT_FALSE(instances.ReadFromDb(QStringLiteral(" ins-1 ")));  // matched as given

    UserDetailApi users(db(), settings(), serverUrl());
    const auto user = users.ReadFromDb(QStringLiteral(" u-1 "));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->account, "first");
    EXPECT_FALSE(users.ReadFromDb(QStringLiteral("u-2")));
}

// A row is returned only if its apply code matches and its stored JSON list has an entry with the
// requested file code. The cases pin how both codes are normalised and how malformed lists are
// treated.
TEST_F(DbBackedReadersTest, AuditDetailNeedsTheFileInTheStoredList) {
    struct Case {
        const char* fileList;
        const char* fileCode;
        bool found;
    };
    // Both sides are trimmed: " f-2 " in the list matches "f-2", and " f-1 " in the request
    // matches "f-1". An entry with a non-string code, or one that is no object, counts as having
    // an empty code, so a blank request finds it. A blank request against a list of proper codes
    // finds nothing, and neither does a root that is not an array.
    const Case cases[] = {
        {R"([{"file_code":"f-1"},{"file_code":" f-2 "}])", "f-2", true},
        {R"([{"file_code":"f-1"},{"file_code":"f-2"}])", " f-1 ", true},
        {R"([{"file_code":"f-1"}])", "F-1", false},
        {R"([{"file_code":"f-1"}])", "f-3", false},
        {R"([])", "f-1", false},
        {R"({"file_code":"f-1"})", "f-1", false},
        {R"(not json)", "f-1", false},
        {"", "", false},
        {R"([{"file_code":"f-1"},{"file_code":5}])", " ", true},
        {R"([{"file_code":"f-1"},7])", "", true},
        {R"([{"file_code":"f-1"}])", "", false},
    };
    // One reader serves all cases, so a result remembered from an earlier case would show up as a
    // mismatch.
    AuditDetailApi reader(db(), settings(), serverUrl());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fileList) + " / '" + c.fileCode + "'");
        // Every case stores its row under the same apply code; without the delete, an earlier list
        // could answer for the current one.
        Sql("DELETE FROM audit");
        // The list is bound as a parameter, so malformed JSON and the empty text reach the column
        // exactly as written.
        ASSERT_TRUE(db()->execute("INSERT INTO audit (apply_code, apply_type, file_paths) VALUES ('ap-1', 1, ?)",
                                  {cdrc::db::Value(std::string(c.fileList))}));
        const auto audit = reader.ReadFromDb(QStringLiteral(" ap-1 "), QString::fromLatin1(c.fileCode));
        EXPECT_EQ(audit.has_value(), c.found);
        if (audit) {
            EXPECT_EQ(audit->file_paths, c.fileList);  // the whole list, not only the match
        }
    }
}

// A null database is an accepted state: lists come back empty and details without a value, with no
// crash.
TEST_F(DbBackedReadersTest, WithoutDatabaseEveryReaderAnswersEmpty) {
    EXPECT_TRUE(DomainListApi(nullptr, settings(), serverUrl()).ReadFromDb().empty());
    EXPECT_FALSE(DomainDetailApi(nullptr, settings(), serverUrl()).ReadFromDb(QStringLiteral("d")));
    EXPECT_FALSE(UserDetailApi(nullptr, settings(), serverUrl()).ReadFromDb(QStringLiteral("u")));
    EXPECT_TRUE(InstanceListApi(nullptr, settings(), serverUrl()).ReadFromDb(QStringLiteral("d")).empty());
    EXPECT_FALSE(InstanceDetailApi(nullptr, settings(), serverUrl()).ReadFromDb(QStringLiteral("i")));
    EXPECT_TRUE(AuditListApi(nullptr, settings(), serverUrl()).ReadFromDb(QStringLiteral("d"), 1).empty());
    EXPECT_FALSE(AuditDetailApi(nullptr, settings(), serverUrl()).ReadFromDb(QStringLiteral("a"), QStringLiteral("f")));
    EXPECT_TRUE(MessageListApi(nullptr, settings(), serverUrl()).ReadFromDb().empty());
}

TEST_F(DbBackedReadersTest, RemoteReadsPostTheTrimmedCodes) {
    server().Route("POST", QStringLiteral("/api/domain/detail"), cdrc::testsupport::EnvelopeReply(QJsonObject{}));
    server().Route("POST", QStringLiteral("/api/instanceApply/detail"),
                   cdrc::testsupport::EnvelopeReply(QJsonObject{}));
    DomainDetailApi domain(db(), settings(), serverUrl());
    // The spy is attached before the request starts, so the signal cannot be missed.
    QSignalSpy domainDone(&domain, &HttpApi::Finished);
    domain.ReadFromRemote(QStringLiteral("  dom-1 "));
    AuditDetailApi audit(db(), settings(), serverUrl());
    QSignalSpy auditDone(&audit, &HttpApi::Finished);
    audit.ReadFromRemote(QStringLiteral(" ap-1"), QStringLiteral("f-1 "));
    // Both requests may be in flight together, so the wait covers the two signals before either
    // body is examined.
    ASSERT_TRUE(cdrc::testsupport::WaitUntil([&] { return domainDone.count() == 1 && auditDone.count() == 1; }));
    EXPECT_EQ(LastBody(QStringLiteral("/api/domain/detail")), Obj(R"({"domainCode": "dom-1"})"));
    EXPECT_EQ(LastBody(QStringLiteral("/api/instanceApply/detail")),
              Obj(R"({"applyCode": "ap-1", "fileCode": "f-1"})"));
    EXPECT_EQ(Count("domain"), 0);  // a remote reply never reaches the database
}

// The engine thread merges whole replies while the interface thread lists:
// every list is one committed state, never a reply half applied.
TEST_F(DbBackedReadersTest, ListsReadWhileAMergeRunsOnAnotherThreadSeeWholeReplies) {
    constexpr int kDomains = 200;
    constexpr int kReplies = 15;
    QJsonArray reply;
    for (int i = 0; i < kDomains; ++i) {
        reply.append(QJsonObject{{"domainCode", QStringLiteral("d-%1").arg(i)},
                                 {"domainName", QStringLiteral("n")},
                                 {"domainPubKey", QStringLiteral("k-%1").arg(i)},
                                 {"domainStatus", 1}});
    }
    std::atomic<bool> done{false};
    std::atomic<int> merged{0};
    std::thread writer([&] {
        // The updater is created on the thread that uses it; only the database object is shared
        // with the reading thread.
        DomainChangesUpdater updater(db(), settings(), serverUrl());
        for (int round = 0; round < kReplies; ++round) {
            // All 200 merges of a round share one transaction. Committing them one by one would
            // let the reader see, say, 57 rows during the first round.
            const bool ok = db()->runTransaction([&](cdrc::db::Database&) {
                for (const QJsonValue& v : reply) {
                    if (!updater.MergeDomainObject(v.toObject(), nullptr)) return false;
                }
                return true;
            });
            if (ok) ++merged;
        }
        done = true;
    });
    DomainListApi reader(db(), settings(), serverUrl());
    int reads = 0;
    // Violations are remembered and checked after the join. A fatal assertion inside the loop
    // would return while the thread is still joinable, and destroying such a std::thread
    // terminates the process.
    bool allWhole = true;
    bool allSorted = true;
    // The second condition guarantees at least one read even if the writer finishes before the
    // loop begins.
    while (!done || reads == 0) {
        const auto rows = reader.ReadFromDb();
        ++reads;
        // An empty list is legitimate before the first commit; after that only the full 200 are.
        if (!rows.empty() && rows.size() != static_cast<size_t>(kDomains)) allWhole = false;
        for (size_t i = 1; i < rows.size(); ++i) {
            // Equal neighbours fail too, so a row listed twice is caught along with a wrong order.
            if (rows[i - 1].id >= rows[i].id) allSorted = false;
        }
    }
    writer.join();
    EXPECT_EQ(merged.load(), kReplies);
    EXPECT_TRUE(allWhole);
    EXPECT_TRUE(allSorted);
    // Fifteen rounds of the same 200 codes still leave 200 rows: later rounds do not add
    // duplicates.
    EXPECT_EQ(reader.ReadFromDb().size(), static_cast<size_t>(kDomains));
}

}  // namespace
