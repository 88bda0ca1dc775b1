#include "shell/SignInLink.h"
#include "shell/SingleInstance.h"

#include "QtLogCapture.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;
using cdrc::testsupport::WriteFile;
using namespace std::chrono_literals;

const QString kProgramKey = QStringLiteral("cindrel-qt-client-single-instance");

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldRuntimeDir_ = qgetenv("XDG_RUNTIME_DIR");
        oldTmpDir_ = qgetenv("TMPDIR");
        qputenv("XDG_RUNTIME_DIR", runtimeDir_.path().toUtf8());
        // The temporary folder of these tests, in place of the machine's shared one.
        qputenv("TMPDIR", sharedTmp_.path().toUtf8());
    }
    void TearDown() override {
        qputenv("XDG_RUNTIME_DIR", oldRuntimeDir_);
        qputenv("TMPDIR", oldTmpDir_);
    }

    // The user's own folder inside the temporary folder.
    QString privateFolder(uid_t uid) const { return sharedTmp_.filePath(QStringLiteral("cindrel-client-%1").arg(uid)); }

    static QStringList received(const QSignalSpy& spy) {
        QStringList messages;
        for (const QList<QVariant>& call : spy) {
            messages << call.at(0).toString();
        }
        return messages;
    }

    // Connects like a second instance and writes `parts` one after another,
    // giving the receiver time to read each part before the next.
    static void sendInParts(const QString& serverName, const QList<QByteArray>& parts) {
        QLocalSocket socket;
        socket.connectToServer(serverName);
        ASSERT_TRUE(socket.waitForConnected(5000));
        for (const QByteArray& part : parts) {
            if (part.isEmpty()) {
                continue;
            }
            socket.write(part);
            ASSERT_TRUE(socket.waitForBytesWritten(5000));
            cdrc::testsupport::SpinEventLoop(100ms);
        }
        socket.disconnectFromServer();
    }

    TempDir runtimeDir_;
    TempDir homeDir_;
    TempDir sharedTmp_;
    QByteArray oldRuntimeDir_;
    QByteArray oldTmpDir_;
};

TEST_F(SingleInstanceTest, ServerNameIsPerUser) {
    const uid_t uid = ::getuid();
    const QString fallback = privateFolder(uid) + QStringLiteral("/k");
    EXPECT_EQ(SingleInstance::serverNameForKey(QStringLiteral("k"), uid), runtimeDir_.filePath(QStringLiteral("k")));
    // A runtime folder that is not the user's own, or writable by others, is
    // not used; the fallback folder must belong to the user as well.
    EXPECT_EQ(SingleInstance::serverNameForKey(QStringLiteral("k"), uid + 1), QString());
    ASSERT_EQ(::chmod(QFile::encodeName(runtimeDir_.path()).constData(), 0777), 0);
    EXPECT_EQ(SingleInstance::serverNameForKey(QStringLiteral("k"), uid), fallback);
    ASSERT_EQ(::chmod(QFile::encodeName(runtimeDir_.path()).constData(), 0700), 0);
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::serverNameForKey(QStringLiteral("k"), uid), fallback);
}

// Without a runtime folder the socket lives in a folder of the user's own
// inside the shared temporary folder, never in the shared folder itself,
// where anybody can put a file or a socket under its name.
TEST_F(SingleInstanceTest, FallbackSocketLivesInAPrivateFolder) {
    qunsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(::chmod(QFile::encodeName(sharedTmp_.path()).constData(), 01777), 0);
    SingleInstance first(kProgramKey);
    ASSERT_TRUE(first.isListening());
    QSignalSpy spy(&first, &SingleInstance::messageReceived);
    ASSERT_TRUE(QDir::isAbsolutePath(first.serverName())) << first.serverName().toStdString();
    const QString folder = QFileInfo(first.serverName()).absolutePath();
    EXPECT_NE(QDir(folder).canonicalPath(), QDir(sharedTmp_.path()).canonicalPath());
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_mode & 0077, 0u);

    // What another user could leave in the shared folder changes nothing.
    WriteFile(sharedTmp_.filePath(kProgramKey + QStringLiteral("-%1").arg(::getuid())), "planted");
    SingleInstance second(kProgramKey);
    EXPECT_TRUE(second.isRunning());
    EXPECT_TRUE(second.sendMessage(QStringLiteral("wakeup")));
    ASSERT_TRUE(WaitUntil([&] { return spy.count() == 1; }));
}

// The fallback folder is used only when it is a real folder of the user's,
// closed to others; a folder of the user's that others may not write to is
// closed on first use.
TEST_F(SingleInstanceTest, FallbackFolderThatIsNotPrivateIsNeverUsed) {
    qunsetenv("XDG_RUNTIME_DIR");
    const QByteArray folder = QFile::encodeName(privateFolder(::getuid()));

    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    {
        SingleInstance first(kProgramKey);
        EXPECT_TRUE(first.isListening());
        struct stat info {};
        ASSERT_EQ(::lstat(folder.constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    {
        SingleInstance first(kProgramKey);
        EXPECT_FALSE(first.isRunning());
        EXPECT_FALSE(first.isListening());
        EXPECT_FALSE(first.sendMessage(QStringLiteral("wakeup")));
    }

    // A link planted in place of the folder, to a folder of somebody else's choosing.
    ASSERT_EQ(::rmdir(folder.constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(homeDir_.path()).constData(), folder.constData()), 0);
    {
        SingleInstance first(kProgramKey);
        EXPECT_FALSE(first.isListening());
        EXPECT_TRUE(QDir(homeDir_.path()).isEmpty());
    }
}

TEST_F(SingleInstanceTest, FirstInstanceListensOnASocketOnlyItsUserCanUse) {
    SingleInstance first(kProgramKey);
    EXPECT_FALSE(first.isRunning());
    EXPECT_TRUE(first.isListening());
    EXPECT_EQ(first.serverName(), runtimeDir_.filePath(kProgramKey));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(first.serverName()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0077, 0u);
    EXPECT_FALSE(first.sendMessage(QStringLiteral("wakeup")));
}

struct HandOverCase {
    const char* name;
    QStringList arguments;
    QString expected;
};

void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

class SecondProcess : public SingleInstanceTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(SecondProcess, HandsItsLinkOverByteForByte) {
    SingleInstance first(kProgramKey);
    ASSERT_TRUE(first.isListening());
    QSignalSpy spy(&first, &SingleInstance::messageReceived);

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir_.path());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        env.insert(QString::fromLatin1(name), homeDir_.filePath(QString::fromLatin1(name)));
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(CINDREL_CLIENT_PATH), GetParam().arguments);
    ASSERT_TRUE(second.waitForStarted(30000));

    ASSERT_TRUE(WaitUntil([&] { return spy.count() >= 1 && second.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_EQ(received(spy), QStringList{GetParam().expected});
    EXPECT_EQ(received(spy)[0].toUtf8(), GetParam().expected.toUtf8());
}

QString longLink() {
    return QStringLiteral("brenvo://callback?code=%1&state=%2")
        .arg(QString(9000, QLatin1Char('c')), QString(3000, QLatin1Char('s')));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SecondProcess,
    ::testing::Values(HandOverCase{"Link",
                                   {QStringLiteral("brenvo://callback?code=a1b2&state=x9")},
                                   QStringLiteral("brenvo://callback?code=a1b2&state=x9")},
                      HandOverCase{"NonAsciiLink",
                                   {QString::fromUtf8("brenvo://callback?code=zäöü€&state=日本語")},
                                   QString::fromUtf8("brenvo://callback?code=zäöü€&state=日本語")},
                      HandOverCase{"FirstLinkAmongArguments",
                                   {QStringLiteral("--server-switched"), QStringLiteral("x-brenvo://no"),
                                    QStringLiteral("brenvo://callback?code=1&state=2"),
                                    QStringLiteral("brenvo://callback?code=3")},
                                   QStringLiteral("brenvo://callback?code=1&state=2")},
                      HandOverCase{"LongLink", {longLink()}, longLink()},
                      HandOverCase{"NoLink", {QStringLiteral("--server-switched")}, QStringLiteral("wakeup")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceTest, LinkSplitAcrossWritesArrivesWhole) {
    SingleInstance first(kProgramKey);
    QSignalSpy spy(&first, &SingleInstance::messageReceived);
    const QByteArray link = QString::fromUtf8("brenvo://callback?code=ä1b2c3&state=zz").toUtf8();
    // Split inside the two bytes of "ä" as well.
    const qsizetype middle = link.indexOf("\xc3") + 1;
    sendInParts(first.serverName(), {link.left(10), link.mid(10, middle - 10), link.mid(middle)});
    ASSERT_TRUE(WaitUntil([&] { return spy.count() >= 1; }));
    cdrc::testsupport::SpinEventLoop(200ms);
    EXPECT_EQ(received(spy), QStringList{QString::fromUtf8(link)});
}

TEST_F(SingleInstanceTest, OnlyWakeupAndWellFormedLinksAreAccepted) {
    SingleInstance first(kProgramKey);
    QSignalSpy spy(&first, &SingleInstance::messageReceived);
    const QList<QByteArray> refused = {
        "hello",
        "BRENVO://callback?code=1",
        "brenvo://",
        "brenvo://callback?code=\xff\xfe",
        "brenvo://callback?code=a\nb",
        "wakeup\n",
        "",
        "brenvo://callback?code=" + QByteArray(SingleInstance::kMaxMessageBytes, 'x'),
    };
    for (qsizetype i = 0; i < refused.size(); ++i) {
        sendInParts(first.serverName(), {refused[i]});
        // A valid message sent after each refused one shows that the refused
        // one has been dealt with.
        sendInParts(first.serverName(), {"wakeup"});
        ASSERT_TRUE(WaitUntil([&] { return spy.count() >= i + 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return spy.count() >= refused.size(); }));
    cdrc::testsupport::SpinEventLoop(200ms);
    EXPECT_EQ(received(spy), QStringList(refused.size(), QStringLiteral("wakeup")));
}

// A sign-in link fares alike whether the program is started with it or a
// second start hands it over: both paths take the same links, with the same
// code and state, and refuse the same ones.
TEST_F(SingleInstanceTest, LinksFareAlikeAtStartAndOnHandOver) {
    struct Case {
        QString link;
        std::optional<SignInLink::Callback> expected;  // nullopt: refused
    };
    const auto taken = [](const char* code, const char* state) {
        return std::optional<SignInLink::Callback>(
            SignInLink::Callback{QString::fromUtf8(code), QString::fromUtf8(state)});
    };
    const QString tooLong =
        QStringLiteral("brenvo://callback?code=") + QString(SingleInstance::kMaxMessageBytes, QLatin1Char('c'));
    const QList<Case> cases = {
        {QStringLiteral("brenvo://callback?code=a1&state=s1"), taken("a1", "s1")},
        {QStringLiteral("brenvo://?code=c2&state=s2"), taken("c2", "s2")},
        {QStringLiteral("brenvo:///callback?code=c3&state=s3"), taken("c3", "s3")},
        {QStringLiteral("brenvo://callback?code=a|b&state=s"), taken("a|b", "s")},
        {QStringLiteral("brenvo://callback?code=a b&state=s t"), taken("a b", "s t")},
        {QStringLiteral("brenvo://callback?code=<x>&state=s"), taken("<x>", "s")},
        {QString::fromUtf8("brenvo://callback?code=日本&state=ü"), taken("日本", "ü")},
        {QStringLiteral("brenvo://callback?code=only"), taken("only", "")},
        {QStringLiteral("brenvo://callback?state=s"), std::nullopt},
        {QStringLiteral("brenvo://callback?code=&state=s"), std::nullopt},
        {QStringLiteral("brenvo://[bad?code=1"), std::nullopt},
        {QStringLiteral("BRENVO://callback?code=1"), std::nullopt},
        {QStringLiteral("brenvo://callback?code=a") + QChar(0) + QStringLiteral("b"), std::nullopt},
        {QStringLiteral("brenvo://callback?code=a\nb"), std::nullopt},
        {tooLong, std::nullopt},
    };
    SingleInstance first(kProgramKey);
    ASSERT_TRUE(first.isListening());
    QSignalSpy spy(&first, &SingleInstance::messageReceived);
    SingleInstance second(kProgramKey);
    ASSERT_TRUE(second.isRunning());

    const auto same = [](const std::optional<SignInLink::Callback>& a, const std::optional<SignInLink::Callback>& b) {
        return a.has_value() == b.has_value() && (!a || (a->code == b->code && a->state == b->state));
    };
    for (const Case& c : cases) {
        const std::string label = c.link.left(60).toStdString();
        // At start: the first link among the program's arguments.
        const std::optional<SignInLink::Callback> atStart =
            SignInLink::parse(SignInLink::firstLinkArgument({QStringLiteral("/usr/bin/cindrel-client"), c.link}));
        EXPECT_TRUE(same(atStart, c.expected)) << "at start: " << label;

        // On hand-over: what the running instance lets through, then the same
        // parsing. A refused message is dealt with by a warning.
        spy.clear();
        {
            QtLogCapture log;
            ASSERT_TRUE(second.sendMessage(c.link)) << label;
            ASSERT_TRUE(WaitUntil([&] { return !spy.isEmpty() || log.Text().contains("hand-over message"); })) << label;
        }
        std::optional<SignInLink::Callback> handedOver;
        if (!spy.isEmpty()) {
            EXPECT_EQ(spy.first().at(0).toString(), c.link);
            handedOver = SignInLink::parse(spy.first().at(0).toString());
            EXPECT_TRUE(handedOver.has_value()) << "let through but not a link: " << label;
        }
        EXPECT_TRUE(same(handedOver, c.expected)) << "on hand-over: " << label;
    }
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedAndReleaseFreesTheName) {
    const QString name = runtimeDir_.filePath(kProgramKey);
    {
        // What a crashed instance leaves behind: a socket file nobody listens on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(name);
        ASSERT_LT(static_cast<size_t>(path.size()), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_TRUE(QFile::exists(name));
    }
    SingleInstance first(kProgramKey);
    EXPECT_FALSE(first.isRunning());
    ASSERT_TRUE(first.isListening());
    QSignalSpy spy(&first, &SingleInstance::messageReceived);

    SingleInstance second(kProgramKey);
    EXPECT_TRUE(second.isRunning());
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(second.sendMessage(QStringLiteral("wakeup")));
    ASSERT_TRUE(WaitUntil([&] { return spy.count() == 1; }));

    first.releaseSingleInstance();
    SingleInstance third(kProgramKey);
    EXPECT_FALSE(third.isRunning());
    EXPECT_TRUE(third.isListening());
}

TEST_F(SingleInstanceTest, SocketOfAnotherUserIsNeverUsed) {
    SingleInstance mine(kProgramKey);
    ASSERT_TRUE(mine.isListening());
    QSignalSpy spy(&mine, &SingleInstance::messageReceived);

    // Seen from another user, this user's socket is foreign: no connection, no
    // hand-over, and the socket stays in place.
    SingleInstance other(SingleInstance::Endpoint{mine.serverName(), ::getuid() + 1}, nullptr);
    EXPECT_FALSE(other.isRunning());
    EXPECT_FALSE(other.isListening());
    EXPECT_FALSE(other.sendMessage(QStringLiteral("brenvo://callback?code=stolen")));
    EXPECT_TRUE(mine.isListening());
    SingleInstance second(kProgramKey);
    EXPECT_TRUE(second.sendMessage(QStringLiteral("wakeup")));
    ASSERT_TRUE(WaitUntil([&] { return spy.count() == 1; }));
    EXPECT_EQ(received(spy), QStringList{QStringLiteral("wakeup")});
}

TEST_F(SingleInstanceTest, ConnectionFromAnotherUserIsRefused) {
    SingleInstance listener(
        SingleInstance::Endpoint{runtimeDir_.filePath(QStringLiteral("peer-check")), ::getuid() + 1}, nullptr);
    ASSERT_TRUE(listener.isListening());
    QSignalSpy spy(&listener, &SingleInstance::messageReceived);
    QLocalSocket socket;
    socket.connectToServer(listener.serverName());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("wakeup");
    socket.flush();
    ASSERT_TRUE(WaitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }));
    cdrc::testsupport::SpinEventLoop(200ms);
    EXPECT_EQ(spy.count(), 0);
}

}  // namespace
