#pragma once

// A network reply awaited to its end and read whole, for tests that compare
// what a manager gives (the program's, or Qt's own engine).

#include "cdrc/ReplyGuards.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QNetworkReply>
#include <QObject>
#include <QUrl>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace cdrc::testsupport {

struct FinishedReply {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    int status = 0;
    QByteArray body;
    QUrl url;
    QVariant redirectTarget;
    int redirected = 0;
    bool tooLarge = false;
};

inline std::ostream& operator<<(std::ostream& os, const FinishedReply& reply) {
    return os << "error " << reply.error << " (" << reply.errorText.toStdString() << "), status " << reply.status
              << ", " << reply.body.size() << " body bytes";
}

// Waits for the reply to finish, reads it and lets it go.
inline FinishedReply Await(QNetworkReply* reply) {
    auto redirected = std::make_shared<int>(0);
    QObject::connect(reply, &QNetworkReply::redirected, reply, [redirected] { ++*redirected; });
    EXPECT_TRUE(WaitUntil([reply] { return reply->isFinished(); })) << "the reply never finished";
    FinishedReply out;
    out.error = reply->error();
    out.errorText = reply->errorString();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->isOpen() ? reply->readAll() : QByteArray();
    out.url = reply->url();
    out.redirectTarget = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    out.redirected = *redirected;
    out.tooLarge = reply->property(cdrc::net::kReplyTooLargeProperty).toBool();
    reply->deleteLater();
    return out;
}

}  // namespace cdrc::testsupport
