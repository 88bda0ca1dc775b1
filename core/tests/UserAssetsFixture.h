#pragma once

// An initialised user's assets over a real encrypted domain database, with
// the fake REST server (which also plays the sign-on server and answers sync
// passes with empty lists) and the fake key service.

#include "LogCapture.h"
#include "OpTaskFixture.h"
#include "cdrc/DomainDb.h"
#include "cdrc/ServiceEndpoints.h"
#include "cdrc/UserAssets.h"
#include "db/Database.h"

#include <cdrc/testsupport/FakeHttpServer.h>
#include <cdrc/testsupport/FakeKeyService.h>
#include <cdrc/testsupport/TestSupport.h>

#include <QDir>

#include <gtest/gtest.h>

#include <memory>

namespace cdrc::coretest {

// The names of the signals that answered `id`, in signal order.
inline QByteArrayList AnswerNames(const optest::OpSignals& emitted, uint32_t id) {
    QByteArrayList names;
    for (const optest::Emission& e : emitted.For(id)) names << e.signal;
    return names;
}

class UserAssetsFixture : public ::testing::Test {
protected:
    static constexpr char kUserId[] = "user-1";
    static constexpr char kUserName[] = "User One";

    void SetUp() override {
        qunsetenv("QV_OPENBAO_JWT");
        qunsetenv("CASDOOR_ID_TOKEN");
        qunsetenv("QV_TEST_OPENBAO_SERVICE_URL");
        qunsetenv("QV_TEST_SSO_SERVICE_URL");
        log_ = std::make_unique<LogCapture>(dir_.filePath(QStringLiteral("core.log")));
        rest_.RouteEmptySync();
        SetServiceEndpoints(rest_.BaseUrl(), keys_.BaseUrl());
        jwt_ = keys_.IssueJwt(QStringLiteral("2f6c1a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"));
        dbPath_ = dir_.filePath(QStringLiteral("user/domain.db"));
        metaPath_ = dir_.filePath(QStringLiteral("meta.db"));
    }
    void TearDown() override { SetServiceEndpoints(QString(), QString()); }

    // The user's assets, not initialised, for the signed-in user `userName`.
    std::unique_ptr<UserAssets> Make(const QString& userName = QString::fromLatin1(kUserName)) {
        auto assets = std::make_unique<UserAssets>(dbPath_, QStringLiteral("given-key"));
        assets->SetMetaDbPath(metaPath_);
        assets->SetCurrentUser(QString::fromLatin1(kUserId), userName, rest_.BaseUrl(), jwt_,
                               QStringLiteral("refresh-1"));
        return assets;
    }
    std::unique_ptr<UserAssets> Ready(const QString& userName = QString::fromLatin1(kUserName)) {
        auto assets = Make(userName);
        assets->Initialize();
        EXPECT_NE(assets->GetDomainDb(), nullptr);
        return assets;
    }
    static db::Database* Db(UserAssets& assets) {
        return assets.GetDomainDb() != nullptr ? assets.GetDomainDb()->Database() : nullptr;
    }

    testsupport::TempDir dir_;
    std::unique_ptr<LogCapture> log_;
    testsupport::FakeHttpServer rest_;
    testsupport::FakeKeyService keys_;
    QString jwt_;
    QString dbPath_;
    QString metaPath_;
};

}  // namespace cdrc::coretest
