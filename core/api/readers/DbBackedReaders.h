#pragma once

#include "api/readers/DbCachedApi.h"
#include "db/Records.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// Readers of the local copy of the service's data: each answers one question
// synchronously from the domain database (ReadFromDb) and is bound to the REST
// end-point that asks the server the same. Lists come back ordered by id
// ascending; a missing database, a failed query or a missing row give an empty
// result and report nothing. Safe on another thread than the one writing.
// They add no signal of their own and so no meta-object: their reports are
// those of DbCachedApi.
namespace cdrc {

class DomainListApi : public DbCachedApi {
public:
    DomainListApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                  QObject* parent = nullptr);
    ~DomainListApi() override;
    std::vector<db::Domain> ReadFromDb();
};

class DomainDetailApi : public DbCachedApi {
public:
    DomainDetailApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                    QObject* parent = nullptr);
    ~DomainDetailApi() override;
    std::optional<db::Domain> ReadFromDb(const QString& domainCode);
    // Posts {"domainCode": trimmed code}.
    void ReadFromRemote(const QString& domainCode);
};

class UserDetailApi : public DbCachedApi {
public:
    UserDetailApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                  QObject* parent = nullptr);
    ~UserDetailApi() override;
    // Of the rows for that user (one per domain listing it), the first stored.
    std::optional<db::VisibleUser> ReadFromDb(const QString& authUserId);
};

class InstanceListApi : public DbCachedApi {
public:
    InstanceListApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                    QObject* parent = nullptr);
    ~InstanceListApi() override;
    std::vector<db::Instance> ReadFromDb(const QString& domainCode);
};

class InstanceDetailApi : public DbCachedApi {
public:
    InstanceDetailApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                      QObject* parent = nullptr);
    ~InstanceDetailApi() override;
    // The code is matched as given, untrimmed.
    std::optional<db::Instance> ReadFromDb(const QString& instanceCode);
    // Posts {"instanceCode": trimmed code}.
    void ReadFromRemote(const QString& instanceCode);
};

class AuditListApi : public DbCachedApi {
public:
    AuditListApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                 QObject* parent = nullptr);
    ~AuditListApi() override;
    // Only apply types 1 and 2 are read.
    std::vector<db::Audit> ReadFromDb(const QString& domainCode, uint32_t applyType);
};

class AuditDetailApi : public DbCachedApi {
public:
    AuditDetailApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                   QObject* parent = nullptr);
    ~AuditDetailApi() override;
    // The audit, with all its files, when its file list names the file.
    std::optional<db::Audit> ReadFromDb(const QString& applyCode, const QString& fileCode);
    // Posts {"applyCode": trimmed, "fileCode": trimmed}.
    void ReadFromRemote(const QString& applyCode, const QString& fileCode);
};

class MessageListApi : public DbCachedApi {
public:
    MessageListApi(db::Database* database, UserConfigInterface* userConfig, const QString& serverUrl,
                   QObject* parent = nullptr);
    ~MessageListApi() override;
    std::vector<db::Message> ReadFromDb();
};

}  // namespace cdrc
