#include "shell/SignInLink.h"
#include "shell/SingleInstance.h"

#include "QtLogCapture.h"

#include "cdrc/testsupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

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
    // The folder of the server profile every start here belongs to.
    TempDir profileRoot_;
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
    SingleInstance first(kProgramKey, profileRoot_.path());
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
    SingleInstance second(kProgramKey, profileRoot_.path());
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
        SingleInstance first(kProgramKey, profileRoot_.path());
        EXPECT_TRUE(first.isListening());
        struct stat info {};
        ASSERT_EQ(::lstat(folder.constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    {
        SingleInstance first(kProgramKey, profileRoot_.path());
        EXPECT_FALSE(first.isRunning());
        EXPECT_FALSE(first.isListening());
        EXPECT_FALSE(first.sendMessage(QStringLiteral("wakeup")));
    }

    // A link planted in place of the folder, to a folder of somebody else's
    // choosing (the folder goes first, with the lock file the first start
    // left in it).
    ASSERT_TRUE(QDir(QFile::decodeName(folder)).removeRecursively());
    ASSERT_EQ(::symlink(QFile::encodeName(homeDir_.path()).constData(), folder.constData()), 0);
    {
        SingleInstance first(kProgramKey, profileRoot_.path());
        EXPECT_FALSE(first.isListening());
        EXPECT_TRUE(QDir(homeDir_.path()).isEmpty());
    }
}

TEST_F(SingleInstanceTest, FirstInstanceListensOnASocketOnlyItsUserCanUse) {
    SingleInstance first(kProgramKey, profileRoot_.path());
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
    SingleInstance first(kProgramKey, profileRoot_.path());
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
    ASSERT_TRUE(second.waitForStarted(cdrc::testsupport::kWaitBoundMs));

    ASSERT_TRUE(WaitUntil([&] { return spy.count() >= 1 && second.state() == QProcess::NotRunning; }));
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
    SingleInstance first(kProgramKey, profileRoot_.path());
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
    SingleInstance first(kProgramKey, profileRoot_.path());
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
    SingleInstance first(kProgramKey, profileRoot_.path());
    ASSERT_TRUE(first.isListening());
    QSignalSpy spy(&first, &SingleInstance::messageReceived);
    SingleInstance second(kProgramKey, profileRoot_.path());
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
    SingleInstance first(kProgramKey, profileRoot_.path());
    EXPECT_FALSE(first.isRunning());
    ASSERT_TRUE(first.isListening());
    QSignalSpy spy(&first, &SingleInstance::messageReceived);

    SingleInstance second(kProgramKey, profileRoot_.path());
    EXPECT_TRUE(second.isRunning());
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(second.sendMessage(QStringLiteral("wakeup")));
    ASSERT_TRUE(WaitUntil([&] { return spy.count() == 1; }));

    // Released right before the restart after a server switch: the new
    // process, of the other profile, becomes the first instance while this
    // one is still ending.
    first.releaseSingleInstance();
    const TempDir otherProfile;
    SingleInstance third(kProgramKey, otherProfile.path());
    EXPECT_FALSE(third.isRunning());
    EXPECT_TRUE(third.isListening());
}

// A profile stays its first instance's until that instance is gone: a start
// of the same profile that finds nobody answering waits a while, then ends
// without running; once the owner is gone, the next start takes over.
TEST_F(SingleInstanceTest, ProfileIsOwnedUntilItsInstanceIsGone) {
    const SingleInstance::Endpoint endpoint{SingleInstance::serverNameForKey(kProgramKey), ::getuid(),
                                            SingleInstance::profileLockFor(profileRoot_.path()), 300ms};
    auto first = std::make_unique<SingleInstance>(endpoint, nullptr);
    ASSERT_TRUE(first->isListening());
    first->releaseSingleInstance();  // listens no more, and still owns the profile
    {
        QtLogCapture log;
        SingleInstance second(endpoint, nullptr);
        EXPECT_TRUE(second.isRunning());
        EXPECT_FALSE(second.isListening());
        EXPECT_FALSE(second.sendMessage(QStringLiteral("wakeup")));
        EXPECT_TRUE(log.Text().contains("does not answer")) << log.Text().toStdString();
    }
    first.reset();
    SingleInstance next(endpoint, nullptr);
    EXPECT_FALSE(next.isRunning());
    EXPECT_TRUE(next.isListening());
}

// The profile's lock file is made owner-only, in a folder of the user's
// alone; a link planted in its place is never followed, and the start then
// does not run.
TEST_F(SingleInstanceTest, ProfileLockIsPrivateAndNeverALink) {
    const QString root = profileRoot_.filePath(QStringLiteral("new/profile"));
    const QString lock = SingleInstance::profileLockFor(root);
    {
        SingleInstance first(kProgramKey, root);
        ASSERT_TRUE(first.isListening());
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(root).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::lstat(QFile::encodeName(lock).constData(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    ASSERT_TRUE(QFile::remove(lock));
    const QString elsewhere = homeDir_.filePath(QStringLiteral("elsewhere"));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(lock).constData()), 0);
    QtLogCapture log;
    SingleInstance start(kProgramKey, root);
    EXPECT_TRUE(start.isRunning());
    EXPECT_FALSE(start.isListening());
    EXPECT_FALSE(QFileInfo::exists(elsewhere));
    EXPECT_TRUE(log.Text().contains("cannot lock the profile")) << log.Text().toStdString();
}

TEST_F(SingleInstanceTest, SocketOfAnotherUserIsNeverUsed) {
    SingleInstance mine(kProgramKey, profileRoot_.path());
    ASSERT_TRUE(mine.isListening());
    QSignalSpy spy(&mine, &SingleInstance::messageReceived);

    // Seen from another user, this user's socket is foreign: no connection, no
    // hand-over, and the socket stays in place.
    SingleInstance other(SingleInstance::Endpoint{mine.serverName(), ::getuid() + 1,
                                                  SingleInstance::profileLockFor(homeDir_.filePath("profile"))},
                         nullptr);
    EXPECT_FALSE(other.isRunning());
    EXPECT_FALSE(other.isListening());
    EXPECT_FALSE(other.sendMessage(QStringLiteral("brenvo://callback?code=stolen")));
    EXPECT_TRUE(mine.isListening());
    SingleInstance second(kProgramKey, profileRoot_.path());
    EXPECT_TRUE(second.sendMessage(QStringLiteral("wakeup")));
    ASSERT_TRUE(WaitUntil([&] { return spy.count() == 1; }));
    EXPECT_EQ(received(spy), QStringList{QStringLiteral("wakeup")});
}

TEST_F(SingleInstanceTest, ConnectionFromAnotherUserIsRefused) {
    SingleInstance listener(SingleInstance::Endpoint{runtimeDir_.filePath(QStringLiteral("peer-check")), ::getuid() + 1,
                                                     SingleInstance::profileLockFor(homeDir_.filePath("profile"))},
                            nullptr);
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

// Many starts at the same moment, each in a process of its own: exactly one
// becomes the first instance, and every other hands its message over to it or
// gives up; none runs beside it. The processes decide round after round.
class SimultaneousStarts : public SingleInstanceTest, public ::testing::WithParamInterface<int> {
protected:
    struct Start {
        std::unique_ptr<QProcess> process;
        QString name;
        QStringList lines;
        QByteArray pending;

        void read() {
            pending += process->readAllStandardOutput();
            for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                lines << QString::fromUtf8(pending.left(end));
                pending.remove(0, end + 1);
            }
        }
        bool said(const QString& line) const { return lines.contains(line); }
        bool saidStart(const QString& prefix) const {
            return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
        }
        bool ended() const { return process->state() == QProcess::NotRunning; }
        void send(char command) {
            process->write(&command, 1);
            process->waitForBytesWritten(60000);
        }
    };

    // The processes, started and ready.
    std::vector<std::unique_ptr<Start>> startProcesses(int count) {
        std::vector<std::unique_ptr<Start>> starts;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir_.path());
        env.insert(QStringLiteral("TMPDIR"), sharedTmp_.path());
        for (int i = 0; i < count; ++i) {
            auto start = std::make_unique<Start>();
            start->name = QStringLiteral("s%1").arg(i);
            start->process = std::make_unique<QProcess>();
            start->process->setProcessEnvironment(env);
            start->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            Start* raw = start.get();
            QObject::connect(raw->process.get(), &QProcess::readyReadStandardOutput, [raw] { raw->read(); });
            raw->process->start(QStringLiteral(CINDREL_INSTANCE_START_HELPER_PATH), {profileRoot_.path(), raw->name});
            starts.push_back(std::move(start));
        }
        EXPECT_TRUE(WaitUntil([&] {
            return std::all_of(starts.begin(), starts.end(),
                               [](const auto& s) { return s->said(QStringLiteral("ready")) || s->ended(); });
        }));
        return starts;
    }

    // What the starts of all rounds came to.
    struct Tally {
        int firsts = 0;
        int handedOver = 0;
        int gaveUp = 0;
    };

    // One round: every process decides at once. Empty when it went right,
    // else what went wrong.
    static QString runRound(const std::vector<std::unique_ptr<Start>>& starts, int round, Tally& tally) {
        const auto all = [&](const std::function<bool(const Start&)>& test) {
            return std::all_of(starts.begin(), starts.end(), [&](const auto& s) { return test(*s); });
        };
        const QString done = QStringLiteral("done %1").arg(round);
        const QString first = QStringLiteral("first %1 ").arg(round);
        // The go signal, to each process right after the other.
        for (const auto& s : starts) s->send('g');
        if (!WaitUntil([&] { return all([&](const Start& s) { return s.said(done) || s.saidStart(first); }); })) {
            return QStringLiteral("not every start decided");
        }
        std::vector<Start*> firsts;
        QSet<QString> expected;
        for (const auto& s : starts) {
            if (s->saidStart(first)) firsts.push_back(s.get());
            if (s->said(QStringLiteral("handed-over %1").arg(round))) {
                ++tally.handedOver;
                expected.insert(QStringLiteral("brenvo://callback?code=%1-%2").arg(s->name).arg(round));
            }
            if (s->said(QStringLiteral("gave-up %1").arg(round))) ++tally.gaveUp;
        }
        tally.firsts += static_cast<int>(firsts.size());
        QString fault;
        if (firsts.size() != 1) {
            fault = QStringLiteral("%1 first instances").arg(firsts.size());
        } else if (!firsts.front()->said(first + QStringLiteral("listening=1"))) {
            fault = QStringLiteral("the first instance does not listen");
        } else {
            const auto received = [&] {
                QSet<QString> messages;
                const QString suffix = QStringLiteral("-%1").arg(round);
                for (const QString& line : firsts.front()->lines) {
                    if (line.startsWith(QStringLiteral("received ")) && line.endsWith(suffix)) {
                        messages.insert(line.section(QLatin1Char(' '), 1));
                    }
                }
                return messages;
            };
            WaitUntil([&] { return received().size() >= expected.size(); });
            if (received() != expected) {
                fault = QStringLiteral("%1 starts handed over, the first instance received %2")
                            .arg(expected.size())
                            .arg(received().size());
            }
        }
        for (Start* f : firsts) f->send('e');
        if (!WaitUntil([&] { return all([&](const Start& s) { return s.said(done) || s.ended(); }); })) {
            fault += QStringLiteral(" (and not every start let go of its instance)");
        }
        return fault.isEmpty() ? fault : QStringLiteral("round %1: %2").arg(round).arg(fault);
    }
};

TEST_P(SimultaneousStarts, ExactlyOneFirstInstanceEveryRound) {
    constexpr int kRounds = 50;
    const std::vector<std::unique_ptr<Start>> starts = startProcesses(GetParam());
    QStringList faults;
    Tally tally;
    for (int round = 1; round <= kRounds; ++round) {
        const QString fault = runRound(starts, round, tally);
        if (!fault.isEmpty()) faults << fault;
        ASSERT_TRUE(std::none_of(starts.begin(), starts.end(), [](const auto& s) { return s->ended(); }))
            << "a start ended in round " << round;
    }
    for (const auto& s : starts) s->process->closeWriteChannel();
    ASSERT_TRUE(
        WaitUntil([&] { return std::all_of(starts.begin(), starts.end(), [](const auto& s) { return s->ended(); }); }));
    for (const auto& s : starts) {
        EXPECT_EQ(s->process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(s->process->exitCode(), 0);
    }
    std::cout << "[ starts   ] " << GetParam() * kRounds << " starts in " << kRounds << " rounds: " << tally.firsts
              << " first instances, " << tally.handedOver << " handed over, " << tally.gaveUp << " gave up\n";
    EXPECT_TRUE(faults.isEmpty()) << faults.size() << " of " << kRounds << " rounds went wrong:\n"
                                  << faults.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Starts, SimultaneousStarts, ::testing::Values(2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Processes"; });

}  // namespace
