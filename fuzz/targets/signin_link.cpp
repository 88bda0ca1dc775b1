// A message handed over by a second start of the program (the bytes read
// from the single-instance socket), and the same text as a start argument:
// only "wakeup" and well-formed sign-in links pass, and a link that gives a
// callback gives a code.

#include "FuzzSupport.h"

#include "shell/AppConstants.h"
#include "shell/SignInLink.h"
#include "shell/SingleInstance.h"

#include <QDir>
#include <QStringList>

#include <unistd.h>

// Gives the target a direct way into deliver, so an input needs neither a second process nor a
// socket connection.
struct SingleInstanceTestAccess {
    static void Deliver(SingleInstance& instance, const QByteArray& bytes) { instance.deliver(bytes); }
};

namespace {

SingleInstance* g_instance = nullptr;
// Filled by the lambda connected in LLVMFuzzerInitialize and shared by all inputs, so it has to be
// emptied before each delivery.
QStringList g_received;

// The check runs one way: a parsed callback implies isLink and a non-empty code, while text that
// parse turns down passes without a check, even if isLink accepts it.
void CheckLink(const QString& message) {
    const std::optional<SignInLink::Callback> callback = SignInLink::parse(message);
    if (callback) {
        FUZZ_CHECK(SignInLink::isLink(message) && !callback->code.isEmpty(), "callback from " + message.toStdString());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    const QDir scratch(cdrc::fuzz::ScratchFolder());
    g_instance = new SingleInstance(
        SingleInstance::Endpoint{scratch.filePath(QStringLiteral("instance.sock")), ::getuid(),
                                 SingleInstance::profileLockFor(scratch.filePath(QStringLiteral("profile")))},
        nullptr);
    // The harness reads g_received as soon as Deliver returns, so it relies on the signal being
    // emitted on this thread, where the lambda then runs directly rather than through the event
    // loop.
    QObject::connect(g_instance, &SingleInstance::messageReceived, g_instance,
                     [](const QString& message) { g_received.append(message); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = cdrc::fuzz::View(data, size);
    // Without this, a message kept from an earlier input would count towards the limit of one
    // below.
    g_received.clear();
    SingleInstanceTestAccess::Deliver(*g_instance, bytes);
    FUZZ_CHECK(g_received.size() <= 1, "one hand-over gave several messages");
    for (const QString& message : std::as_const(g_received)) {
        FUZZ_CHECK(message == QLatin1String(AppConstants::kWakeupMessage) || SignInLink::isLink(message),
                   "accepted " + message.toStdString());
        FUZZ_CHECK(SingleInstance::isAcceptedMessage(message), "delivered a message it does not accept");
        CheckLink(message);
    }
    cdrc::fuzz::Trace(g_received.isEmpty() ? "ignored" : "delivered");
    // Invalid UTF-8 becomes U+FFFD here, so the start-argument path sees decoded text, whereas
    // deliver was given the raw bytes.
    const QString argument = QString::fromUtf8(bytes);
    // The list is laid out like a command line, program name first; a result equal to
    // "cindrel-client" would fail the check unless the input is that same text.
    const QString link = SignInLink::firstLinkArgument({QStringLiteral("cindrel-client"), argument});
    FUZZ_CHECK(link.isEmpty() || link == argument, "picked another argument");
    CheckLink(argument);
    return 0;
}
