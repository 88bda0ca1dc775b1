/*
 * Tests what ActiveNotify does with a Notification: the log record it writes, the signal it emits,
 * and the order of the two. The tests make their own notifiers and read the outcome from signal
 * spies and from the fixture's log capture. The last test works across threads: the notifier moves
 * to an ExecutionEngine's thread, its signal comes back to the test thread through the event loop,
 * and the notifier must be moved back before the engine stops.
 */
#include "runtime/ActiveNotify.h"
#include "runtime/ExecutionEngine.h"
#include "runtime/Log.h"

#include "LogCapture.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QMetaType>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

using cdrc::ActiveNotify;
using cdrc::Notification;
using cdrc::detail::LogSeverity;

namespace {

class ActiveNotifyTest : public ::testing::Test {
protected:
    std::vector<cdrc::coretest::LogRecord> records() const { return log_.records(); }

    // Declared before log_, whose initialiser takes its file path from it; the folder is therefore
    // also destroyed after the capture.
    cdrc::testsupport::TempDir dir_;
    cdrc::coretest::LogCapture log_{dir_.filePath(QStringLiteral("cdrc-core.log"))};
};

// Reads the first argument of the first emission. The spy must not be empty, so callers assert its
// count beforehand.
Notification NotificationFromSpy(const QSignalSpy& spy) { return spy.first().first().value<Notification>(); }

TEST_F(ActiveNotifyTest, EmitErrorLogsThenSignals) {
    ActiveNotify notifier;
    QSignalSpy errors(&notifier, &ActiveNotify::ErrorOccurred);
    QSignalSpy warnings(&notifier, &ActiveNotify::WarningOccurred);
    // The record is written before the signal goes out.
    size_t recordsAtSignal = 0;
    // Connected without a receiver, the lambda runs directly inside EmitError, so it sees the log
    // as it stands at the moment of the signal; a count of 0 would mean that the signal came
    // first.
    QObject::connect(&notifier, &ActiveNotify::ErrorOccurred, [&] { recordsAtSignal = records().size(); });

    const Notification returned = notifier.EmitError(Notification::kDbNotInitialized);

    // An ASSERT, because the lines below index the first record.
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(recordsAtSignal, 1u);
    EXPECT_EQ(records()[0].severity, LogSeverity::kError);
    EXPECT_EQ(records()[0].message, QStringLiteral("notify.error"));
    ASSERT_EQ(records()[0].fields.size(), 2);
    EXPECT_EQ(records()[0].fields[0].first, QStringLiteral("code"));
    // Compared with a literal number, so a changed value of the enumerator shows up here.
    EXPECT_EQ(records()[0].fields[0].second.toInt(), 71);
    EXPECT_EQ(records()[0].fields[1].first, QStringLiteral("text"));
    EXPECT_EQ(records()[0].fields[1].second.toString(), QStringLiteral("Database not initialized."));

    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(warnings.count(), 0);
    const Notification sent = NotificationFromSpy(errors);
    EXPECT_EQ(sent.code, Notification::kDbNotInitialized);
    EXPECT_EQ(sent.type, Notification::kError);
    EXPECT_EQ(returned.code, sent.code);
}

TEST_F(ActiveNotifyTest, EmitWarningAndMessage) {
    ActiveNotify notifier;
    QSignalSpy warnings(&notifier, &ActiveNotify::WarningOccurred);
    QSignalSpy messages(&notifier, &ActiveNotify::MessageReceived);

    // kNetworkError needs its error_string parameter; without it the call throws, as
    // MissingParameterThrowsAndEmitsNothing checks.
    notifier.EmitWarning(Notification::kNetworkError, {{QStringLiteral("error_string"), QStringLiteral("reset")}});
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].severity, LogSeverity::kWarn);
    EXPECT_EQ(records()[0].message, QStringLiteral("notify.warning"));
    ASSERT_EQ(warnings.count(), 1);
    const Notification warning = NotificationFromSpy(warnings);
    EXPECT_EQ(warning.type, Notification::kWarning);
    EXPECT_EQ(warning.params.value(QStringLiteral("error_string")).toString(), QStringLiteral("reset"));

    notifier.EmitMessage(Notification::kDbNotInitialized);
    // This is still the record of the warning above; the log was not cleared in between.
    EXPECT_EQ(records().size(), 1u) << "messages are not logged";
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(NotificationFromSpy(messages).type, Notification::kMessage);
}

TEST_F(ActiveNotifyTest, EmitRoutesByType) {
    struct Case {
        int type;
        int errors, warnings, messages;
        bool logged;
        LogSeverity severity;
    };
    // Type 2 emits a signal but leaves no record, so its severity is not looked at. Type 5 is the
    // reverse: it matches none of the three signals, yet is logged at info level.
    const Case cases[] = {
        {0, 1, 0, 0, true, LogSeverity::kError},
        {1, 0, 1, 0, true, LogSeverity::kWarn},
        {2, 0, 0, 1, false, LogSeverity::kInfo},
        {5, 0, 0, 0, true, LogSeverity::kInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The capture belongs to the fixture and lasts over all cases, so records of the previous
        // case would spoil the count below.
        log_.clear();
        ActiveNotify notifier;
        QSignalSpy errors(&notifier, &ActiveNotify::ErrorOccurred);
        QSignalSpy warnings(&notifier, &ActiveNotify::WarningOccurred);
        QSignalSpy messages(&notifier, &ActiveNotify::MessageReceived);
        Notification n(Notification::kDbNotInitialized, Notification::kError);
        // Replaces the type given to the constructor; the cast lets the table pass a plain number
        // such as 5.
        n.type = static_cast<Notification::NotificationType>(c.type);

        notifier.Emit(n);

        EXPECT_EQ(errors.count(), c.errors);
        EXPECT_EQ(warnings.count(), c.warnings);
        EXPECT_EQ(messages.count(), c.messages);
        ASSERT_EQ(records().size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(records()[0].message, QStringLiteral("notify.emit"));
            EXPECT_EQ(records()[0].severity, c.severity);
        }
    }
}

TEST_F(ActiveNotifyTest, MissingParameterThrowsAndEmitsNothing) {
    ActiveNotify notifier;
    QSignalSpy warnings(&notifier, &ActiveNotify::WarningOccurred);
    QSignalSpy errors(&notifier, &ActiveNotify::ErrorOccurred);
    // The exception has to leave before the record is written and before the signal goes out,
    // which the empty spies and the empty log confirm.
    EXPECT_THROW(notifier.EmitWarning(Notification::kNetworkError), std::runtime_error);
    EXPECT_THROW(notifier.EmitError(Notification::kNetworkError), std::runtime_error);
    EXPECT_EQ(warnings.count(), 0);
    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(ActiveNotifyTest, NotificationTravelsQueuedUnderEveryName) {
    const QMetaType type = QMetaType::fromType<Notification>();
    for (const char* name : {"cdrc::Notification", "Notification", "ErrorInfo", "cdrc::ErrorInfo"}) {
        SCOPED_TRACE(name);
        // A queued signal copies its arguments through the meta-type system, so each of these
        // names has to lead to the same registered type.
        EXPECT_EQ(QMetaType::fromName(name), type);
    }

    // Reported on the engine thread, received on this one.
    cdrc::ExecutionEngine engine;
    ActiveNotify notifier;
    notifier.moveToThread(engine.Thread());
    std::vector<Notification> received;
    QObject receiver;
    // The receiver lives on the test thread while the signal is emitted on the engine's, so the
    // connection queues the call. The lambda then runs here, as the wait below turns the event
    // loop, and the vector needs no lock.
    QObject::connect(&notifier, &ActiveNotify::ErrorOccurred, &receiver,
                     [&](const Notification& n) { received.push_back(n); });
    engine.Start();
    engine.SubmitImmediateTask([&] {
        EXPECT_EQ(QThread::currentThread(), engine.Thread());
        notifier.EmitError(Notification::kNetworkError, {{QStringLiteral("error_string"), QStringLiteral("x")}});
    });
    ASSERT_TRUE(cdrc::testsupport::WaitUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0].code, Notification::kNetworkError);
    EXPECT_EQ(received[0].params.value(QStringLiteral("error_string")).toString(), QStringLiteral("x"));
    // Hand the object back before the engine thread ends; only its own thread may push it.
    QThread* mainThread = QThread::currentThread();
    // Written on the engine thread and read on this one, hence atomic.
    std::atomic<bool> movedBack{false};
    engine.SubmitImmediateTask([&] {
        notifier.moveToThread(mainThread);
        movedBack = true;
    });
    ASSERT_TRUE(cdrc::testsupport::WaitUntil([&] { return movedBack.load(); }));
    // Stopped only after the hand-over has been seen, since the task that moves the notifier has
    // to run on the engine thread.
    engine.Stop();
    EXPECT_EQ(notifier.thread(), mainThread);
}

}  // namespace
