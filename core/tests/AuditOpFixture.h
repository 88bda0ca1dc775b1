#pragma once

// The executor fixture for the owner's audit decisions: a domain whose
// private key (a key pair made by data/key_format_model.py, an independent
// model) is stored wrapped by the fake key service, a log capture, and the
// model as the independent judge of approveSigns and forwarded keys.

#include "LogCapture.h"
#include "OpTaskFixture.h"

#include "cdrc/ServiceEndpoints.h"
#include "crypto/OpenBaoClient.h"
#include "db/DomainRecords.h"
#include "db/Records.h"
#include "ops/domain/InstanceAuditRows.h"

#include <cdrc/testsupport/FakeKeyService.h>
#include <cdrc/testsupport/VectorFile.h>

#include <QFile>
#include <QJsonArray>
#include <QProcess>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cdrc::optest {

inline const std::string kModel = std::string(CDRC_TEST_DIR) + "/data/key_format_model.py";

// Debian's interpreter, which has the packages the model imports.
inline QString Python() {
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
}

// Runs the model; its exit code (-1 when it did not run) and output.
inline std::pair<int, QByteArray> RunModel(const QStringList& arguments) {
    QProcess model;
    model.start(Python(), QStringList{QString::fromStdString(kModel)} + arguments);
    if (!model.waitForFinished(120000) || model.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "model did not run: " << model.errorString().toStdString();
        return {-1, {}};
    }
    if (model.exitCode() == 2) ADD_FAILURE() << "model usage: " << model.readAllStandardError().toStdString();
    return {model.exitCode(), model.readAllStandardOutput()};
}

// The model's verdict on approveSigns of file hashes under a public key: one
// "ok" or "bad: ..." line per pair.
inline QStringList ModelVerify(const QString& publicKey, const QList<std::pair<QString, QString>>& hashAndSign) {
    QStringList arguments{QStringLiteral("verify"), publicKey};
    for (const auto& [hash, sign] : hashAndSign) arguments << hash << sign;
    const auto [code, out] = RunModel(arguments);
    QStringList lines;
    for (const QByteArray& line : out.trimmed().split('\n')) lines.append(QString::fromUtf8(line));
    return lines;
}

// The model's decryption of a forwarded key made for the seed: the
// plaintext's hex, or nothing when it refuses the text.
inline std::optional<QString> ModelUnforward(const QString& seed, const QString& forwarded) {
    const auto [code, out] =
        RunModel({QStringLiteral("decrypt"), QString::fromLatin1(seed.toUtf8().toHex()), forwarded});
    if (code != 0) return std::nullopt;
    return QString::fromLatin1(out.trimmed());
}

class AuditOpFixture : public OpTaskFixture {
protected:
    static constexpr const char* kDomain = "D1734567890123";
    static constexpr const char* kEntity = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
    static inline const QString kFileApprove = QStringLiteral("/api/instanceApply/approve");
    static inline const QString kInstanceApprove = QStringLiteral("/api/instance/approve");

    void SetUp() override {
        for (const char* name : {"QV_TEST_OPENBAO_SERVICE_URL", "QV_OPENBAO_JWT", "CASDOOR_ID_TOKEN"}) qunsetenv(name);
        OpTaskFixture::SetUp();
        if (HasFatalFailure()) return;
        // A key pair of the model's (not one of the trivial keys 1 and n-1).
        const auto rows = testsupport::ReadTable(std::string(CDRC_TEST_DIR) + "/data/approve_signatures.txt");
        ASSERT_GT(rows.size(), 8u);
        privateKey_ = QString::fromStdString(rows.at(8).at(0));
        publicKey_ = QString::fromStdString(rows.at(8).at(1));

        SetServiceEndpoints(QString(), keys_.BaseUrl());
        context_.access_token = keys_.IssueJwt(QString::fromLatin1(kEntity));
        log_ = std::make_unique<coretest::LogCapture>(dir_.filePath(QStringLiteral("audit.log")));
        StartTask();
        server_.Route("POST", kFileApprove, testsupport::EnvelopeReply(QJsonValue()));
        server_.Route("POST", kInstanceApprove, testsupport::EnvelopeReply(QJsonValue()));
        PutDomain(kDomain, Wrap(privateKey_));
        // From here on the key service sees only what the operations send.
        keys_.Server().ClearRequests();
    }
    void TearDown() override {
        if (task_) task_->Shutdown();
        task_.reset();
        log_.reset();
        SetServiceEndpoints(QString(), QString());
        OpTaskFixture::TearDown();
    }

    // The key service's ciphertext of the text, as the user's console made it.
    QString Wrap(const QString& plaintext) {
        OpenBaoClient client(keys_.BaseUrl());
        QString ciphertext;
        bool finished = false;
        QObject::connect(&client, &OpenBaoClient::EncryptTextFinished, [&](const QString& c) { ciphertext = c; });
        QObject::connect(&client, &OpenBaoClient::Finished, [&] { finished = true; });
        client.EncryptText(context_.access_token, plaintext);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return finished; }));
        EXPECT_TRUE(ciphertext.startsWith(QStringLiteral("vault:"))) << ciphertext.toStdString();
        return ciphertext;
    }
    // The fixture's domain carries the model's public key; others a public
    // key of their own (the column is unique).
    void PutDomain(const std::string& code, const QString& wrappedKey) {
        db::Domain domain;
        domain.domain_code = code;
        domain.name = "domain " + code;
        domain.public_key = code == kDomain ? publicKey_.toStdString() : "pub-" + code;
        domain.private_key = wrappedKey.toStdString();
        ASSERT_TRUE(db::SaveDomain(db(), domain));
    }

    // Bodies of the requests to `path`, in arrival order.
    std::vector<QJsonObject> Bodies(const QString& path) const {
        std::vector<QJsonObject> out;
        for (const auto& r : server_.RequestsTo(path)) out.push_back(r.json.value_or(QJsonObject()));
        return out;
    }
    // Times the key service was asked to unwrap a key.
    int Unwraps() const { return keys_.Server().RequestsTo(FakeKeyService::DecryptPath(kEntity)).size(); }

    std::vector<coretest::LogRecord> Failures() const { return log_->withMessage(QStringLiteral("operation failure")); }

    using FakeKeyService = testsupport::FakeKeyService;
    FakeKeyService keys_;
    std::unique_ptr<coretest::LogCapture> log_;
    QString privateKey_;
    QString publicKey_;
    uint32_t nextId_ = 700;
};

}  // namespace cdrc::optest
