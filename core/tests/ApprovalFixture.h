#pragma once

// What the approval submitter and the whitelist replay are tested against: a
// real encrypted domain database holding one domain with a fresh key pair,
// the fake REST server, a recording fake kernel guard and a log capture.

#include "DomainStoreFixture.h"
#include "LogCapture.h"
#include "MemoryUserConfig.h"
#include "cdrc/Context.h"
#include "crypto/ApproveSign.h"
#include "crypto/KeyHelpers.h"
#include "db/DomainRecords.h"
#include "db/Records.h"

#include <cdrc/testsupport/FakeHttpServer.h>
#include <cdrc/testsupport/TestSupport.h>
#include <cdrc/testsupport/kernel/FakeSarnixClient.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <string>
#include <vector>

namespace cdrc::coretest {

inline constexpr long long kServerNowMs = 1715000000000;
inline const QString kFilesPath = QStringLiteral("/api/instanceApply/files");

// A SHA-256 hex text standing for the hash of a file.
inline QString HashOf(const char* text) {
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256).toHex());
}

inline std::string Compact(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

class ApprovalFixture : public db::testing::DomainStoreFixture {
protected:
    void SetUp() override {
        DomainStoreFixture::SetUp();
        context_.server_url = server_.BaseUrl();
        context_.user_id = QStringLiteral(" user-1 ");
        db::Domain domain;
        domain.domain_code = "dom";
        domain.name = "Domain";
        domain.public_key = keys_.publicKey.toStdString();
        ASSERT_TRUE(db::SaveDomain(db(), domain));
    }

    // The approveSign of `hash` by the domain's key (or another key).
    QString Sign(const QString& hash) const { return SignWith(keys_, hash); }
    static QString SignWith(const crypto::KeyPair& keys, const QString& hash) {
        QString signature;
        QString error;
        EXPECT_TRUE(crypto::BuildApproveSign(crypto::TextCopyOf(keys.privateKey), hash, &signature, &error))
            << error.toStdString();
        return signature;
    }

    // A file entry as the instance operations and the merge store it.
    static QJsonObject Entry(const char* code, const QString& path, const QString& hash, int status,
                             const QString& sign) {
        QJsonObject entry{{"file_code", code}, {"file_hash", hash}, {"status", status}};
        if (!path.isEmpty()) entry.insert("file_path", path);
        if (!sign.isEmpty()) entry.insert("approve_sign", sign);
        return entry;
    }
    // An approved entry signed by the domain key.
    QJsonObject Approved(const char* code, const QString& path, const QString& hash) const {
        return Entry(code, path, hash, 1, Sign(hash));
    }

    void StoreApply(const std::string& applyCode, uint32_t type, const std::string& instance, const std::string& domain,
                    const std::string& filePaths) {
        db::Audit row;
        row.apply_code = applyCode;
        row.apply_type = type;
        row.instance_code = instance;
        row.domain_code = domain;
        row.applicant = "applicant-1";
        row.file_paths = filePaths;
        static const auto fields = db::Audit::getObjectRelationBinding().fieldsWithout("id");
        ASSERT_TRUE(db()->insertOrReplaceObject(db::kAuditTable, row, fields));
    }
    void StoreApply(const std::string& applyCode, uint32_t type, const std::string& instance, const QJsonArray& files) {
        StoreApply(applyCode, type, instance, "dom", Compact(files));
    }

    void StoreInstance(const std::string& code, const std::string& extra) {
        db::Instance row;
        row.instance_code = code;
        row.domain_code = "dom";
        row.extra = extra;
        static const auto fields = db::Instance::getObjectRelationBinding().fieldsWithout("id");
        ASSERT_TRUE(db()->insertOrReplaceObject(db::kInstanceTable, row, fields));
    }

    std::vector<db::Audit> Rows(const std::string& applyCode) {
        auto rows = db()->getAllObjects<db::Audit>(db::kAuditTable, db::Select(db::Col("apply_code") == applyCode));
        EXPECT_TRUE(rows.has_value());
        return rows.value_or(std::vector<db::Audit>{});
    }
    // The stored file list of the apply; an empty array when there is none.
    QJsonArray Files(const std::string& applyCode) {
        const std::vector<db::Audit> rows = Rows(applyCode);
        EXPECT_EQ(rows.size(), 1u) << applyCode;
        return rows.empty() ? QJsonArray()
                            : QJsonDocument::fromJson(QByteArray::fromStdString(rows.front().file_paths)).array();
    }
    uint64_t RowId(const std::string& applyCode) {
        const std::vector<db::Audit> rows = Rows(applyCode);
        return rows.empty() ? 0 : rows.front().id;
    }

    // Messages of the records captured so far, in order.
    QStringList LoggedMessages() const {
        QStringList messages;
        for (const LogRecord& r : log_.records()) messages.append(r.message);
        return messages;
    }

    testsupport::TempDir workDir_;
    LogCapture log_{workDir_.filePath("core.log")};
    testsupport::FakeHttpServer server_;
    testsupport::FakeSarnixClient kernel_;
    testsupport::MemoryUserConfig settings_{"token-1"};
    Context context_;
    crypto::KeyPair keys_ = crypto::GenerateKeyPair();
    crypto::KeyPair otherKeys_ = crypto::GenerateKeyPair();
};

}  // namespace cdrc::coretest
