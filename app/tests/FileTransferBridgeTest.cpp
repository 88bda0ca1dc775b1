// The file-transfer bridge: refusals, the busy rule, cancels, the end of a
// bridge whose transfer waits for its receiver, the hand-over of the
// library's reports from foreign threads, a failing thread start, and a real
// send through the fake signalling service to a receiver in this process.

#include "bridge/FileTransferBridge.h"

#include "cdrc/testsupport/FakeSignalingServer.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QThread>
#include <QTranslator>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

using cdrc::testsupport::FakeSignalingServer;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WaitUntil;
namespace transfer = cdrc::transfer;

const QString kCancelled = QStringLiteral("传输已取消");
const QString kWaitingForPeer = QStringLiteral("等待对方连接");

// Every signal of a bridge as one line, in arrival order, with a note of
// whether it arrived on the interface thread and what isBusy said then.
class Recorder {
public:
    explicit Recorder(FileTransferBridge& bridge) : bridge_(bridge) {
        QObject::connect(&bridge, &FileTransferBridge::roomCodeReady,
                         [this](const QString& code) { Add(QStringLiteral("code ") + code); });
        QObject::connect(&bridge, &FileTransferBridge::stageChanged,
                         [this](const QString& text) { Add(QStringLiteral("stage ") + text); });
        QObject::connect(&bridge, &FileTransferBridge::transferProgress, [this](quint64 done, quint64 total) {
            Add(QStringLiteral("progress %1/%2").arg(done).arg(total));
        });
        QObject::connect(&bridge, &FileTransferBridge::transferSucceeded, [this](const QString& path, quint64 bytes) {
            endedBusy.push_back(bridge_.isBusy());
            Add(QStringLiteral("succeeded %1 %2").arg(path).arg(bytes));
        });
        QObject::connect(&bridge, &FileTransferBridge::transferFailed, [this](const QString& message) {
            endedBusy.push_back(bridge_.isBusy());
            Add(QStringLiteral("failed ") + message);
        });
    }

    int Ends() const { return static_cast<int>(endedBusy.size()); }
    bool WaitForEnds(int count) {
        return WaitUntil([&] { return Ends() >= count; });
    }
    bool Saw(const QString& line) const { return events.contains(line); }

    QStringList events;
    std::vector<bool> endedBusy;
    bool foreignThread = false;

private:
    void Add(const QString& line) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) foreignThread = true;
        events << line;
    }
    FileTransferBridge& bridge_;
};

// A door the scripted sends wait at until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

using Script = std::function<transfer::TransferResult(const std::string& path, const transfer::Callbacks&)>;

// Transfer objects that stay on this machine, the settings each was made with,
// and, when a script is given, a scripted send in place of the library's.
struct TestEnvironment {
    explicit TestEnvironment(const QString& signalUrl, Script script = {}) {
        environment.signalUrl = signalUrl;
        environment.makeTransfer = [this](transfer::Config config) {
            {
                std::lock_guard lock(mutex);
                configs.push_back(config);
            }
            config.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // nothing listens there
            return std::make_unique<transfer::FileTransfer>(config, transfer::PeerReach::kLoopbackOnly);
        };
        if (script) {
            environment.send = [script](transfer::FileTransfer&, const std::string& path,
                                        const transfer::Callbacks& callbacks) { return script(path, callbacks); };
        }
    }

    size_t Made() {
        std::lock_guard lock(mutex);
        return configs.size();
    }

    FileTransferBridge::Environment environment;
    std::mutex mutex;
    std::vector<transfer::Config> configs;
};

transfer::TransferResult Sent(const std::string& path, std::uint64_t bytes) {
    transfer::TransferResult result;
    result.ok = true;
    result.path = path;
    result.bytes = bytes;
    return result;
}

QString MakeFile(const TempDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    cdrc::testsupport::WriteFile(path, content);
    return path;
}

struct RefusalCase {
    const char* name;
    const char* signalUrl;
    const char* path;     // relative to a folder holding "file.bin" and "folder/"; "" stays empty
    const char* message;  // "%1" stands for the path as passed
};

class FileTransferBridgeRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FileTransferBridgeRefusalTest, RefusesInsideTheCallAndStartsNothing) {
    TempDir dir;
    MakeFile(dir, QStringLiteral("file.bin"), "x");
    QDir(dir.path()).mkdir(QStringLiteral("folder"));
    const QString path = *GetParam().path ? dir.filePath(QString::fromUtf8(GetParam().path)) : QString();

    TestEnvironment test(QString::fromUtf8(GetParam().signalUrl));
    FileTransferBridge bridge(test.environment, nullptr);
    Recorder seen(bridge);
    EXPECT_EQ(bridge.isAvailable(), !QString::fromUtf8(GetParam().signalUrl).trimmed().isEmpty());
    bridge.sendFile(path);

    QString message = QString::fromUtf8(GetParam().message);
    if (message.contains(QLatin1String("%1"))) message = message.arg(path);
    EXPECT_EQ(seen.events, QStringList{QStringLiteral("failed ") + message});
    EXPECT_EQ(seen.endedBusy, std::vector<bool>{false});
    EXPECT_FALSE(bridge.isBusy());
    EXPECT_EQ(test.Made(), 0u);
    bridge.cancel();  // nothing was ever started: no effect
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.Ends(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileTransferBridgeRefusalTest,
    ::testing::Values(RefusalCase{"NoAddress", "", "file.bin", "File transfer is not configured for this server."},
                      // The address is checked before the file.
                      RefusalCase{"BlankAddressMissingFile", " \t\n", "missing.bin",
                                  "File transfer is not configured for this server."},
                      RefusalCase{"MissingFile", "http://127.0.0.1:1", "missing.bin", "File not found: %1"},
                      RefusalCase{"Folder", "http://127.0.0.1:1", "folder", "File not found: %1"},
                      RefusalCase{"EmptyPath", "http://127.0.0.1:1", "", "File not found: %1"},
                      // The path is used as passed, not trimmed.
                      RefusalCase{"PathWithTrailingSpace", "http://127.0.0.1:1", "file.bin ", "File not found: %1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second send while one runs is refused and the first goes on; in the
// handler of the first one's end the bridge is free again and takes a new send.
TEST(FileTransferBridgeTest, OneTransferAtATime) {
    TempDir dir;
    const QString first = MakeFile(dir, QStringLiteral("first.bin"), "12345");
    const QString second = MakeFile(dir, QStringLiteral("second.bin"), "12");
    Gate gate;
    TestEnvironment test(QStringLiteral("  http://127.0.0.1:1/rooms \n"),
                         [&](const std::string& path, const transfer::Callbacks&) {
                             if (path == first.toStdString()) gate.Pass();
                             return Sent(path, path == first.toStdString() ? 5 : 2);
                         });
    FileTransferBridge bridge(test.environment, nullptr);
    Recorder seen(bridge);
    QObject::connect(&bridge, &FileTransferBridge::transferSucceeded, [&](const QString& path) {
        if (path == first) bridge.sendFile(second);
    });

    bridge.sendFile(first);
    EXPECT_TRUE(bridge.isBusy());
    bridge.sendFile(second);
    EXPECT_EQ(seen.events, QStringList{"failed A file transfer is already in progress."});
    EXPECT_TRUE(bridge.isBusy()) << "the refusal leaves the running transfer alone";
    gate.Open();

    ASSERT_TRUE(seen.WaitForEnds(3));
    EXPECT_EQ(seen.events,
              (QStringList{"failed A file transfer is already in progress.",
                           QStringLiteral("succeeded %1 5").arg(first), QStringLiteral("succeeded %1 2").arg(second)}));
    EXPECT_EQ(seen.endedBusy, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(bridge.isBusy());

    // Each send had a transfer object of its own, with the bridge's settings.
    ASSERT_EQ(test.Made(), 2u);
    for (const transfer::Config& config : test.configs) {
        EXPECT_EQ(config.serverUrl, "http://127.0.0.1:1/rooms");
        EXPECT_TRUE(config.iceServers.empty());
        EXPECT_EQ(config.maxBufferedBytes, 1048576u);
        EXPECT_EQ(config.peerTimeoutSec, 600);
        EXPECT_EQ(config.signalingTimeoutSec, 60);
        EXPECT_EQ(config.stallTimeoutSec, 120);
        EXPECT_FALSE(config.insecureTls);
    }
}

// The library may call its hooks on any of its threads; the signals leave on
// the interface thread, in the order of the calls, and the end comes last.
TEST(FileTransferBridgeTest, ReportsFromForeignThreadsArriveInOrderOnTheInterfaceThread) {
    TempDir dir;
    const QString file = MakeFile(dir, QStringLiteral("data.bin"), "0123456789");
    constexpr int kSteps = 300;
    TestEnvironment test(QStringLiteral("http://127.0.0.1:1"),
                         [&](const std::string& path, const transfer::Callbacks& hooks) {
                             hooks.onStage(transfer::Stage::kRequestingCode);
                             std::thread([&] {
                                 hooks.onPickupCode("123456");
                                 hooks.onStage(transfer::Stage::kWaitingForPeer);
                             }).join();
                             std::thread([&] {
                                 hooks.onStage(transfer::Stage::kTransferring);
                                 for (int i = 1; i <= kSteps; ++i) hooks.onProgress(i, kSteps);
                             }).join();
                             hooks.onStage(transfer::Stage::kCompleted);
                             return Sent(path, kSteps);
                         });
    FileTransferBridge bridge(test.environment, nullptr);
    Recorder seen(bridge);
    bridge.sendFile(file);
    ASSERT_TRUE(seen.WaitForEnds(1));

    QStringList expected{QStringLiteral("stage 正在申请取件码"), QStringLiteral("code 123456"),
                         QStringLiteral("stage ") + kWaitingForPeer, QStringLiteral("stage 正在传输")};
    for (int i = 1; i <= kSteps; ++i) expected << QStringLiteral("progress %1/%2").arg(i).arg(kSteps);
    expected << QStringLiteral("stage 已完成") << QStringLiteral("succeeded %1 %2").arg(file).arg(kSteps);
    EXPECT_EQ(seen.events, expected);
    EXPECT_FALSE(seen.foreignThread);
}

// A failed send passes the library's text on unchanged.
TEST(FileTransferBridgeTest, FailedSendReportsTheLibraryText) {
    TempDir dir;
    const QString file = MakeFile(dir, QStringLiteral("data.bin"), "x");
    TestEnvironment test(QStringLiteral("http://127.0.0.1:1"), [](const std::string&, const transfer::Callbacks&) {
        transfer::TransferResult result;
        result.error = "等待对方取件超时";
        return result;
    });
    FileTransferBridge bridge(test.environment, nullptr);
    Recorder seen(bridge);
    bridge.sendFile(file);
    ASSERT_TRUE(seen.WaitForEnds(1));
    EXPECT_EQ(seen.events, QStringList{QStringLiteral("failed 等待对方取件超时")});
    EXPECT_EQ(seen.endedBusy, std::vector<bool>{false});
}

// No thread for the worker: the send is refused with a text of the bridge,
// the bridge is free again and the next send works.
TEST(FileTransferBridgeTest, WorkerThatCannotStartEndsAsFailure) {
    TempDir dir;
    const QString file = MakeFile(dir, QStringLiteral("data.bin"), "abc");
    TestEnvironment test(QStringLiteral("http://127.0.0.1:1"),
                         [](const std::string& path, const transfer::Callbacks&) { return Sent(path, 3); });
    int starts = 0;
    test.environment.startWorker = [&](std::function<void()> body) {
        if (++starts == 1) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        return std::thread(std::move(body));
    };
    FileTransferBridge bridge(test.environment, nullptr);
    Recorder seen(bridge);

    EXPECT_NO_THROW(bridge.sendFile(file));
    EXPECT_EQ(seen.events, QStringList{"failed The file transfer could not be started."});
    EXPECT_EQ(seen.endedBusy, std::vector<bool>{false});
    EXPECT_FALSE(bridge.isBusy());

    bridge.sendFile(file);
    ASSERT_TRUE(seen.WaitForEnds(2));
    EXPECT_EQ(seen.events.last(), QStringLiteral("succeeded %1 3").arg(file));
}

struct CancelCase {
    const char* name;
    bool waitForPeer;  // cancel once the receiver is awaited, else right after sendFile
};

class FileTransferBridgeCancelTest : public ::testing::TestWithParam<CancelCase> {};

// Through the real library: a cancel ends the transfer with exactly one
// failure carrying the library's text, with the bridge already free.
TEST_P(FileTransferBridgeCancelTest, CancelEndsWithOneFailure) {
    FakeSignalingServer server;
    TempDir dir;
    const QString file = MakeFile(dir, QStringLiteral("data.bin"), QByteArray(4096, 'c'));
    TestEnvironment test(server.BaseUrl());
    FileTransferBridge bridge(test.environment, nullptr);
    Recorder seen(bridge);

    bridge.sendFile(file);
    if (GetParam().waitForPeer) {
        ASSERT_TRUE(WaitUntil([&] { return seen.Saw(QStringLiteral("stage ") + kWaitingForPeer); }));
        ASSERT_TRUE(FakeSignalingServer::WaitFor([&] { return server.OpenSocketCount() == 1; }));
    }
    bridge.cancel();
    ASSERT_TRUE(seen.WaitForEnds(1));
    EXPECT_EQ(seen.events.last(), QStringLiteral("failed ") + kCancelled);
    EXPECT_EQ(seen.endedBusy, std::vector<bool>{false});

    // A later cancel of the ended transfer changes nothing; the next send
    // gets a fresh transfer object.
    // (A reused, cancelled object would refuse the send before any stage.)
    bridge.cancel();
    const QString waiting = QStringLiteral("stage ") + kWaitingForPeer;
    const int waitedBefore = seen.events.count(waiting);
    bridge.sendFile(file);
    ASSERT_TRUE(WaitUntil([&] { return seen.events.count(waiting) > waitedBefore; }));
    bridge.cancel();
    ASSERT_TRUE(seen.WaitForEnds(2));
    EXPECT_EQ(seen.Ends(), 2);
    EXPECT_FALSE(seen.foreignThread);
}

INSTANTIATE_TEST_SUITE_P(Table, FileTransferBridgeCancelTest,
                         ::testing::Values(CancelCase{"AtOnce", false}, CancelCase{"WhileWaitingForPeer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bridge whose transfer waits for its receiver ends that transfer and
// returns only once the worker has ended; its result never arrives.
TEST(FileTransferBridgeTest, DestructorJoinsTheWaitingWorker) {
    FakeSignalingServer server;
    TempDir dir;
    const QString file = MakeFile(dir, QStringLiteral("data.bin"), QByteArray(4096, 'd'));
    TestEnvironment test(server.BaseUrl());
    std::atomic<bool> workerEnded{false};
    test.environment.startWorker = [&](std::function<void()> body) {
        return std::thread([&workerEnded, body = std::move(body)] {
            body();
            workerEnded = true;
        });
    };
    auto bridge = std::make_unique<FileTransferBridge>(test.environment, nullptr);
    Recorder seen(*bridge);
    bridge->sendFile(file);
    ASSERT_TRUE(WaitUntil([&] { return seen.Saw(QStringLiteral("stage ") + kWaitingForPeer); }));
    ASSERT_TRUE(FakeSignalingServer::WaitFor([&] { return server.OpenSocketCount() == 1; }));

    bridge.reset();
    EXPECT_TRUE(workerEnded);
    QCoreApplication::processEvents();  // the dropped result must not run
    EXPECT_EQ(seen.Ends(), 0);
    EXPECT_TRUE(FakeSignalingServer::WaitFor([&] { return server.OpenSocketCount() == 0; }));
}

// A whole send through the bridge to the library's receiving side in this
// process: the file arrives identical and the bridge reports the way there.
TEST(FileTransferBridgeTest, RealSendArrivesIdentical) {
    FakeSignalingServer server;
    TempDir dir;
    QByteArray content(300007, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 253) & 0xff);
    MakeFile(dir, QStringLiteral("payload.bin"), content);
    // Passed with a "./" in it: the success reports the path exactly as given.
    const QString asPassed = dir.path() + QStringLiteral("/./payload.bin");
    const QString inbox = dir.filePath(QStringLiteral("inbox"));

    TestEnvironment test(server.BaseUrl());
    FileTransferBridge bridge(test.environment, nullptr);
    Recorder seen(bridge);
    transfer::Config receiverConfig;
    receiverConfig.serverUrl = server.BaseUrl().toStdString();
    receiverConfig.iceServers = {{"stun:127.0.0.1:9", "", ""}};
    receiverConfig.peerTimeoutSec = 60;
    transfer::FileTransfer receiver(receiverConfig, transfer::PeerReach::kLoopbackOnly);
    std::future<transfer::TransferResult> received;
    QObject::connect(&bridge, &FileTransferBridge::roomCodeReady, [&](const QString& code) {
        received = std::async(std::launch::async, [&receiver, &inbox, code = code.toStdString()] {
            return receiver.ReceiveFile(code, inbox.toStdString(), {});
        });
    });

    bridge.sendFile(asPassed);
    const bool ended = seen.WaitForEnds(1);
    if (!ended) receiver.Cancel();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(received.valid());
    const transfer::TransferResult in = received.get();
    ASSERT_TRUE(in.ok) << in.error << " / " << seen.events.join(QLatin1Char('\n')).toStdString();

    const QString size = QString::number(content.size());
    EXPECT_EQ(seen.events.last(), QStringLiteral("succeeded %1 %2").arg(asPassed, size));
    EXPECT_EQ(cdrc::testsupport::ReadFile(QString::fromStdString(in.path)), content);
    EXPECT_EQ(seen.events.filter(QStringLiteral("code ")),
              QStringList{QStringLiteral("code ") + QString::fromStdString(in.code)});
    EXPECT_EQ(seen.events.filter(QStringLiteral("stage ")),
              (QStringList{QStringLiteral("stage 正在申请取件码"), QStringLiteral("stage ") + kWaitingForPeer,
                           QStringLiteral("stage 正在传输"), QStringLiteral("stage 已完成")}));
    const QStringList progress = seen.events.filter(QStringLiteral("progress "));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), QStringLiteral("progress %1/%1").arg(size));
    EXPECT_FALSE(seen.foreignThread);
}

TEST(FileTransferBridgeTest, RefusalTextsHaveTheirChineseWording) {
    QTranslator translator;
    ASSERT_TRUE(translator.load(QStringLiteral(":/translations/qml_zh_cn.qm")));
    const std::pair<const char*, const char*> table[] = {
        {"A file transfer is already in progress.", "已有文件正在传输。"},
        {"File transfer is not configured for this server.", "当前服务器未配置文件传输。"},
        {"File not found: %1", "文件不存在：%1"},
        {"The file transfer could not be started.", "无法启动文件传输。"},
    };
    for (const auto& [source, chinese] : table) {
        EXPECT_EQ(translator.translate("FileTransferBridge", source), QString::fromUtf8(chinese)) << source;
    }
}

}  // namespace
