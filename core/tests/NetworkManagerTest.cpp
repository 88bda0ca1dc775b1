#include "runtime/NetworkManager.h"

#include "cdrc/testsupport/LeakCheckedExit.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using cdrc::net::NetworkManager;

namespace {

TEST(NetworkManagerTest, OneManagerPerThread) {
    NetworkManager& instance = NetworkManager::Instance();
    EXPECT_EQ(&instance, &NetworkManager::Instance());

    QNetworkAccessManager* mine = instance.Network();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(instance.Network(), mine);
    EXPECT_EQ(mine->thread(), QThread::currentThread());

    QPointer<QNetworkAccessManager> other;
    bool otherStable = false;
    bool otherOnItsThread = false;
    std::thread([&] {
        QNetworkAccessManager* m = NetworkManager::Instance().Network();
        other = m;
        otherStable = NetworkManager::Instance().Network() == m;
        otherOnItsThread = m->thread() == QThread::currentThread();
        NetworkManager::Instance().ReleaseForCurrentThread();
    }).join();
    EXPECT_TRUE(otherStable);
    EXPECT_TRUE(otherOnItsThread);
    EXPECT_TRUE(other.isNull()) << "released on its thread";
    EXPECT_EQ(instance.Network(), mine) << "another thread's release leaves this one's manager";

    instance.ReleaseForCurrentThread();
}

TEST(NetworkManagerTest, ReleaseDeletesAndANewOneFollows) {
    NetworkManager& instance = NetworkManager::Instance();
    instance.ReleaseForCurrentThread();  // none yet: nothing happens
    instance.ReleaseForCurrentThread();

    QPointer<QNetworkAccessManager> first = instance.Network();
    instance.ReleaseForCurrentThread();
    EXPECT_TRUE(first.isNull());
    QPointer<QNetworkAccessManager> second = instance.Network();
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(instance.Network(), second.data());
    instance.ReleaseForCurrentThread();
    EXPECT_TRUE(second.isNull());
}

TEST(NetworkManagerTest, ThreadEndDeletesAManagerNotReleased) {
    QPointer<QNetworkAccessManager> left;
    std::thread([&] { left = NetworkManager::Instance().Network(); }).join();
    EXPECT_TRUE(left.isNull());
}

// The application thread ends after the application object is gone; its
// manager is released while the application is destroyed instead. The child
// is a new start of this program (not a copy of this process and its
// threads), so that the leak check it ends through sees only its own memory.
TEST(NetworkManagerDeathTest, ApplicationTeardownReleasesTheApplicationThreadsManager) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QPointer<QNetworkAccessManager> manager = NetworkManager::Instance().Network();
            QCoreApplication::instance()->~QCoreApplication();
            cdrc::testsupport::ExitAfterLeakCheck(manager.isNull() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
