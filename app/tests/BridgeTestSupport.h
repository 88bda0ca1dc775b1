/*
 * Tests script a FakeCore, hand its factory to a CdrcBridge and then compare what was logged. Each
 * façade that factory makes keeps its answers and its log in the one FakeCore, so both survive
 * when the bridge drops a façade and makes another. An operation is logged when it is asked for
 * and again when its handle is started, which lets a test tell a handle that was only made from
 * one that ran. SignalLog records the bridge's own signals while they are being emitted.
 * BridgeUnderTest puts these parts together in the order their lifetimes need.
 */
#pragma once

// What the bridge tests share: a scripted façade that records what the bridge
// asks of it, a crash-report sink that keeps what it is given, a recorder of
// every signal an object emits (in order, with its arguments), and access to
// the bridge's session state.

#include "bridge/BridgeAssets.h"
#include "bridge/CdrcBridge.h"
#include "reporting/CrashReportSink.h"
#include "startup/BridgeWiring.h"

#include "cdrc/Notification.h"

#include <QHash>
#include <QList>
#include <QMetaMethod>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class FakeBridgeAssets;

// Shared by the test and every façade the bridge makes through it; outlives them.
struct FakeCore {
    // One entry per call of the factory, holding the arguments the bridge passed to it.
    struct Made {
        QString domainDbPath;
        QString credential;
    };

    // Scripted answers.
    std::function<void(FakeBridgeAssets&)> onInitialize;  // runs inside Initialize
    bool openDomainDb = true;
    QList<cdrc::DomainInfo> domains;
    // Looked up by domain code; a code without an entry gives an empty list.
    QHash<QString, QList<cdrc::InstanceInfo>> instances;
    // A code without an entry here is answered with nullopt, not with an empty record.
    QHash<QString, cdrc::DomainInfo> details;
    std::function<void(FakeBridgeAssets&)> onDetail;  // runs inside DetailDomainInfo
    QHash<QString, cdrc::UserInfo> visibleUsers;
    QList<cdrc::MessageInfo> messages;
    QHash<QString, QList<cdrc::AuditInfo>> audits;  // under "domain code/apply type"
    uint32_t nextJobId = 0;                         // file-encryption jobs count apart

    // What happened.
    QList<Made> made;
    QStringList calls;                       // façade calls in order, with their arguments
    QList<cdrc::DomainInfo> createdDomains;  // records given to CreateDomain
    // Raised by the façade's constructor and lowered by its destructor, so 2 means a new façade
    // was made before the old one was gone.
    int alive = 0;
    // Set when a façade is destroyed while one of its guarded calls is still running. Nothing here
    // resets it, so a test can check it once at the end.
    bool deletedDuringCall = false;
    // Counts started sync handles, not calls of SyncData; those are found in `calls`.
    int syncStarts = 0;
    // Shared by SyncData and the operations. File-encryption jobs have their own counter from 0,
    // so "started(1)" can mean an operation or a job, and the entries before it tell which.
    uint32_t nextId = 1;
    FakeBridgeAssets* current = nullptr;  // the façade alive now, if any

    // Matches a whole entry or a bare call name followed by its arguments: "ReadMessage" counts
    // "ReadMessage(m1)" but not "ReadAllMessages", and "started" counts every recorded start.
    int count(const QString& call) const {
        int n = 0;
        for (const QString& c : calls) n += (c == call || c.startsWith(call + QLatin1Char('('))) ? 1 : 0;
        return n;
    }

    // The returned function keeps a pointer to this object, so the FakeCore must neither move nor
    // go away while a bridge can still call it.
    BridgeAssetsFactory factory();
};

class FakeBridgeAssets : public BridgeAssets {
public:
    explicit FakeBridgeAssets(FakeCore& core) : core_(core) {
        ++core_.alive;
        core_.current = this;
    }
    // `current` is cleared only if it still points here. When the replacement is built before the
    // old façade is destroyed, it has already put itself there and must stay.
    ~FakeBridgeAssets() override {
        core_.calls << QStringLiteral("destroyed");
        if (inCall_ > 0) core_.deletedDuringCall = true;
        --core_.alive;
        if (core_.current == this) core_.current = nullptr;
    }

    void SetMetaDbPath(const QString& path) override { core_.calls << QStringLiteral("SetMetaDbPath(%1)").arg(path); }
    void SetCurrentUser(const QString& userId, const QString& userName, const QString& serverUrl,
                        const QString& accessToken, const QString& refreshToken) override {
        core_.calls << QStringLiteral("SetCurrentUser(%1|%2|%3|%4|%5)")
                           .arg(userId, userName, serverUrl, accessToken, refreshToken);
    }
    void Initialize() override {
        // Logged before the script runs, so whatever the script sets off appears after
        // "Initialize" in the log.
        core_.calls << QStringLiteral("Initialize");
        // Covers the script as well: if a signal it emits makes the bridge delete this façade, the
        // destructor sees inCall_ above 0 and sets deletedDuringCall.
        const InCall guard(*this);
        if (core_.onInitialize) core_.onInitialize(*this);
    }
    void Shutdown() override { core_.calls << QStringLiteral("Shutdown"); }
    bool HasOpenDomainDb() const override { return core_.openDomainDb; }

    QList<cdrc::DomainInfo> ListDomains() const override {
        // The const queries can still write to the log because core_ is a reference, and constness
        // of the façade does not reach the object it refers to.
        core_.calls << QStringLiteral("ListDomains");
        return core_.domains;
    }
    QList<cdrc::InstanceInfo> ListInstances(const QString& domainCode) const override {
        core_.calls << QStringLiteral("ListInstances(%1)").arg(domainCode);
        return core_.instances.value(domainCode);
    }
    std::optional<cdrc::DomainInfo> DetailDomainInfo(const QString& domainCode) const override {
        core_.calls << QStringLiteral("DetailDomainInfo(%1)").arg(domainCode);
        // The guard changes inCall_ and the script takes a non-const façade, hence the casts in
        // this const method.
        const InCall guard(const_cast<FakeBridgeAssets&>(*this));
        // Runs before the lookup, so a script that changes `details` also changes the answer to
        // this very call.
        if (core_.onDetail) core_.onDetail(const_cast<FakeBridgeAssets&>(*this));
        if (!core_.details.contains(domainCode)) return std::nullopt;
        return core_.details.value(domainCode);
    }
    std::optional<cdrc::UserInfo> DetailVisibleUserInfo(const QString& authUserId) const override {
        core_.calls << QStringLiteral("DetailVisibleUserInfo(%1)").arg(authUserId);
        if (!core_.visibleUsers.contains(authUserId)) return std::nullopt;
        return core_.visibleUsers.value(authUserId);
    }
    QList<cdrc::MessageInfo> ListMessages() const override {
        core_.calls << QStringLiteral("ListMessages");
        return core_.messages;
    }

    cdrc::Handle SyncData() override {
        core_.calls << QStringLiteral("SyncData");
        // The start function captures the core and not the façade, so it does not depend on the
        // façade still being alive when the handle is started.
        FakeCore* core = &core_;
        return cdrc::Handle(core_.nextId++, [core] { ++core->syncStarts; });
    }
    cdrc::Handle CreateDomain(const cdrc::DomainInfo& domain) override {
        // The whole record is kept because the log entry carries only the name. It is added when
        // the call is made, whether or not the handle is ever started.
        core_.createdDomains.append(domain);
        return Operation(QStringLiteral("CreateDomain(%1)").arg(domain.name));
    }

    // Operations: recorded with their arguments; their start is recorded as
    // "started(<id>)".
    cdrc::Handle UpdateDomainDesc(const QString& domainCode, const QString& description) override {
        return Operation(QStringLiteral("UpdateDomainDesc(%1|%2)").arg(domainCode, description));
    }
    cdrc::Handle CloseDomain(const QString& domainCode) override {
        return Operation(QStringLiteral("CloseDomain(%1)").arg(domainCode));
    }
    cdrc::Handle ArchiveDomain(const QString& domainCode) override {
        return Operation(QStringLiteral("ArchiveDomain(%1)").arg(domainCode));
    }
    cdrc::Handle UnarchiveDomain(const QString& domainCode) override {
        return Operation(QStringLiteral("UnarchiveDomain(%1)").arg(domainCode));
    }
    cdrc::Handle DeleteDomain(const QString& domainCode) override {
        return Operation(QStringLiteral("DeleteDomain(%1)").arg(domainCode));
    }
    cdrc::Handle AddUserToDomain(const QString& domainCode, const QString& authUserId) override {
        return Operation(QStringLiteral("AddUserToDomain(%1|%2)").arg(domainCode, authUserId));
    }
    cdrc::Handle RemoveUserFromDomain(const QString& domainCode, const QString& authUserId) override {
        return Operation(QStringLiteral("RemoveUserFromDomain(%1|%2)").arg(domainCode, authUserId));
    }
    cdrc::Handle ReadMessage(const QString& messageCode) override {
        return Operation(QStringLiteral("ReadMessage(%1)").arg(messageCode));
    }
    cdrc::Handle ReadAllMessages() override { return Operation(QStringLiteral("ReadAllMessages")); }
    cdrc::Handle DeleteMessage(const QString& messageCode) override {
        return Operation(QStringLiteral("DeleteMessage(%1)").arg(messageCode));
    }

    QList<cdrc::AuditInfo> ListAudits(const QString& domainCode, unsigned int applyType) const override {
        // The log and the lookup use different separators: domain "D1" with type 2 is logged as
        // "ListAudits(D1|2)" but answered from the key "D1/2".
        core_.calls << QStringLiteral("ListAudits(%1|%2)").arg(domainCode).arg(applyType);
        return core_.audits.value(QStringLiteral("%1/%2").arg(domainCode).arg(applyType));
    }
    cdrc::Handle AuditRequest(const QString& auditCode, const QString& fileCode, bool approve,
                              const QString& reason) override {
        // The bool is written as a number, so an approval reads "AuditRequest(A1|F1|1|ok)" and a
        // refusal has 0 in that place.
        return Operation(QStringLiteral("AuditRequest(%1|%2|%3|%4)").arg(auditCode, fileCode).arg(approve).arg(reason));
    }
    cdrc::Handle AuditInstanceRequest(const QString& instanceCode, bool approve) override {
        return Operation(QStringLiteral("AuditInstanceRequest(%1|%2)").arg(instanceCode).arg(approve));
    }
    // Like the real one, starting the job emits its start event at once; the
    // test then plays the rest of the job with the Crypto* signals.
    cdrc::Handle EncryptFile(const QString& source, const QString& target, const QString& publicKeyHex) override {
        core_.calls << QStringLiteral("EncryptFile(%1|%2|%3)").arg(source, target, publicKeyHex);
        // The first job gets id 0, so a test using it covers code that might take 0 for "no job".
        const uint32_t id = core_.nextJobId++;
        FakeCore* core = &core_;
        // Unlike the other start functions this one captures the façade too, since it emits the
        // façade's signal; the façade must be alive when the handle is started.
        return cdrc::Handle(id, [this, core, id] {
            // Logged before the signal, so calls the bridge makes in answer to it come after
            // "started(<id>)".
            core->calls << QStringLiteral("started(%1)").arg(id);
            emit CryptoOperationStart(id);
        });
    }

private:
    // The id is taken when the call is made, not at the start. On a fresh core, CloseDomain for
    // "D1" logs "CloseDomain(D1)" with id 1, and starting its handle adds "started(1)". Starting
    // emits no signal, so a test has to play the outcome itself.
    cdrc::Handle Operation(const QString& call) {
        core_.calls << call;
        const uint32_t id = core_.nextId++;
        FakeCore* core = &core_;
        return cdrc::Handle(id, [core, id] { core->calls << QStringLiteral("started(%1)").arg(id); });
    }

    // Marks a call during which the bridge must not delete this object.
    struct InCall {
        // A count, not a flag: if the Initialize script leads to DetailDomainInfo, the inner guard
        // brings it from 2 back to 1 and the outer call stays marked.
        explicit InCall(FakeBridgeAssets& assets) : assets_(assets) { ++assets_.inCall_; }
        ~InCall() { --assets_.inCall_; }
        FakeBridgeAssets& assets_;
    };

    FakeCore& core_;
    int inCall_ = 0;
};

// Defined down here because make_unique needs the complete FakeBridgeAssets. The arguments and
// "created" are recorded before the façade is built.
inline BridgeAssetsFactory FakeCore::factory() {
    return [this](const QString& domainDbPath, const QString& credential) -> std::unique_ptr<BridgeAssets> {
        made.append({domainDbPath, credential});
        calls << QStringLiteral("created");
        return std::make_unique<FakeBridgeAssets>(*this);
    };
}

class RecordingReports : public CrashReportSink {
public:
    struct Breadcrumb {
        QString category;
        QString level;
        QString message;
        QVariantMap data;
    };
    struct Critical {
        QString eventKey;
        QString reasonCode;
        QVariantMap data;
    };

    // Core log records arrive from the core's threads too.
    void addBreadcrumb(const QString& category, const QString& level, const QString& message,
                       const QVariantMap& data) override {
        const QMutexLocker lock(&mutex);
        breadcrumbs.append({category, level, message, data});
    }
    // Returns a copy made under the lock, so the caller can go through it while other threads go
    // on reporting.
    QList<Breadcrumb> Breadcrumbs() const {
        const QMutexLocker lock(&mutex);
        return breadcrumbs;
    }
    void captureCritical(const QString& eventKey, const QString& reasonCode, const QVariantMap& data) override {
        criticals.append({eventKey, reasonCode, data});
    }
    // Records are stored as they arrive, so there is nothing to wait for.
    void flush(std::chrono::milliseconds) override {}

    // Mutable so that the const Breadcrumbs() can lock it.
    mutable QMutex mutex;
    QList<Breadcrumb> breadcrumbs;  // read directly only while no other thread reports
    QList<Critical> criticals;
};

// Every signal of one object as it is emitted: its name and its arguments,
// each written as text (a notification as "Notification(code,type)").
class SignalLog : public QObject {
public:
    struct Entry {
        QString name;
        QStringList args;
        QVariantList values;
    };

    // Starts at methodOffset(), so only signals declared by the source's own class are recorded,
    // not inherited ones such as destroyed().
    explicit SignalLog(QObject* source) {
        const QMetaObject* meta = source->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() != QMetaMethod::Signal) continue;
            // This class declares no slots to the meta-object system, so it makes up slot numbers
            // just past QObject's own methods. The number must be taken before the append below:
            // it then equals the signal's index in signals_.
            const int slot = QObject::staticMetaObject.methodCount() + static_cast<int>(signals_.size());
            signals_.append(meta->method(i));
            // Direct, so the entry is written during the emission, in order, while the argument
            // pointers are still valid.
            QMetaObject::connect(source, i, this, slot, Qt::DirectConnection);
        }
    }

    int qt_metacall(QMetaObject::Call call, int id, void** args) override {
        // QObject handles its own methods and returns a negative id for them; otherwise it
        // subtracts their count. The slot made for the third signal therefore comes back as 2, its
        // index in signals_.
        id = QObject::qt_metacall(call, id, args);
        if (id < 0) return id;
        if (call == QMetaObject::InvokeMetaMethod && id < signals_.size()) {
            const QMetaMethod& signal = signals_.at(id);
            Entry entry{QString::fromLatin1(signal.name()), {}, {}};
            for (int p = 0; p < signal.parameterCount(); ++p) {
                // args[0] is the place for a return value, so parameter p is at p + 1. The
                // QVariant copies the value, which outlives the emission.
                const QVariant value(signal.parameterMetaType(p), args[p + 1]);
                entry.values << value;
                entry.args << describe(value);
            }
            entries.append(entry);
        }
        // Follows the qt_metacall convention: subtracting the number of slots handled here turns a
        // handled id negative.
        return id - static_cast<int>(signals_.size());
    }

    // Lists and maps are reduced to their size, so three rows read "list(3)"; a test that needs
    // the contents uses Entry::values. A type QVariant cannot turn into text gives an empty
    // string.
    static QString describe(const QVariant& value) {
        if (value.metaType() == QMetaType::fromType<cdrc::Notification>()) {
            const auto n = value.value<cdrc::Notification>();
            return QStringLiteral("Notification(%1,%2)").arg(n.code).arg(n.type);
        }
        if (value.metaType() == QMetaType::fromType<QVariantList>()) {
            return QStringLiteral("list(%1)").arg(value.toList().size());
        }
        if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
            return QStringLiteral("map(%1)").arg(value.toMap().size());
        }
        return value.toString();
    }

    QStringList names() const {
        QStringList result;
        for (const Entry& e : entries) result << e.name;
        return result;
    }
    QList<Entry> named(const QString& name) const {
        QList<Entry> result;
        for (const Entry& e : entries) {
            if (e.name == name) result << e;
        }
        return result;
    }
    // Drops the entries but keeps the connections, so a test can clear after its setup and look
    // only at what follows.
    void clear() { entries.clear(); }

    QList<Entry> entries;

private:
    // A signal's position is its slot number, so the order must not change once the connections
    // are made.
    QList<QMetaMethod> signals_;
};

struct CdrcBridgeTestAccess {
    // Enters a job straight into the bridge's table without a call to EncryptFile, so nothing is
    // logged and the core's job counter does not move.
    static void trackEncryption(CdrcBridge& bridge, uint32_t id, const QString& source, const QString& target) {
        bridge.pendingEncryptions.insert(id, {source, target});
    }
    static int pendingEncryptions(const CdrcBridge& bridge) {
        return static_cast<int>(bridge.pendingEncryptions.size());
    }
    static bool syncTimerActive(const CdrcBridge& bridge) { return bridge.syncTimer->isActive(); }
    static int syncTimerInterval(const CdrcBridge& bridge) { return bridge.syncTimer->interval(); }
    static bool hasSession(const CdrcBridge& bridge) { return bridge.userAssets != nullptr; }
    static QString currentUserId(const CdrcBridge& bridge) { return bridge.currentUserId; }
    // The sum over four containers: 0 proves that all of them are empty, while any other number
    // does not tell which one holds entries.
    static int sessionCacheEntries(const CdrcBridge& bridge) {
        return static_cast<int>(bridge.domainCreateFailures.size() + bridge.pendingEncryptions.size() +
                                bridge.domainVisibleUsersCache.size() + bridge.userNameCache.size());
    }
    static bool hasVisibleUsersOf(const CdrcBridge& bridge, const QString& code) {
        return bridge.domainVisibleUsersCache.contains(code);
    }
};

// One key of every map in a list of maps, as text.
inline QStringList Column(const QVariantList& rows, const char* key) {
    QStringList values;
    for (const QVariant& row : rows) values << row.toMap().value(QLatin1String(key)).toString();
    return values;
}

// A bridge over the fake façade, with its reports recorded.
struct BridgeUnderTest {
    // The meta database path stays the same whatever data root is passed. The fake only logs the
    // path it is given and opens nothing there.
    explicit BridgeUnderTest(const QString& dataRoot = QStringLiteral("/data/root"),
                             const QString& serverUrl = QStringLiteral("https://rest.example"),
                             const QString& credential = QString())
        : bridge(QStringLiteral("/data/root/meta.db"), dataRoot, serverUrl, credential, core.factory(), reports,
                 BridgeWiring::serverProfile()),
          log(&bridge) {}

    // Signs a user in; the façade answers as scripted in `core`.
    void signIn(const QString& id = QStringLiteral("user-1"), const QString& name = QStringLiteral("User One")) {
        // The token is fixed and the last argument empty, so expected log entries can be written
        // out in full. Script `core` before calling this, as the façade may be asked during the
        // call.
        bridge.setCurrentUser(id, name, QStringLiteral("token-abc"), QString());
    }

    // The order of these members matters. The bridge is built from the core and the reports and is
    // destroyed before them, since a façade's destructor still writes to the core. The log comes
    // last because it connects to the finished bridge, so signals emitted in the bridge's
    // constructor are not in it.
    FakeCore core;
    RecordingReports reports;
    CdrcBridge bridge;
    SignalLog log;
};
