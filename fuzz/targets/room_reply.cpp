// The signalling service's answers to "create room" and "room info". The
// input is the reply body, or a status line ("404"), "%%" and the body.
// Whatever comes back, both calls end, and a created room has a code.

#include "FuzzSupport.h"

#include "RoomClient.h"

#include "cdrc/testsupport/FakeHttpServer.h"

namespace {

cdrc::testsupport::FakeHttpServer* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cdrc::fuzz::EnsureApplication();
    g_server = new cdrc::testsupport::FakeHttpServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<QByteArray> parts = cdrc::fuzz::SplitParts(cdrc::fuzz::View(data, size));
    int status = 200;
    QByteArray body = parts.value(0);
    if (parts.size() > 1) {
        // Final statuses only: an interim one would leave the client waiting.
        status = std::clamp(parts[0].trimmed().toInt(), 200, 599);
        body = parts[1];
    }
    const cdrc::testsupport::FakeReply reply = cdrc::testsupport::FakeReply::Raw(body, status);
    g_server->Route("POST", QStringLiteral("/api/create-room"), reply);
    g_server->Route("GET", QStringLiteral("/api/room-info"), reply);

    cdrc::transfer::RoomClient client(g_server->BaseUrl().toStdString(), false);
    std::string code;
    std::string error;
    const bool created = client.CreateRoom(&code, &error);
    cdrc::fuzz::Trace(created ? "room " + code : "no room: " + error);
    if (created) {
        FUZZ_CHECK(!code.empty(), "a room without a code");
    } else {
        FUZZ_CHECK(!error.empty(), "a failure without text");
    }
    cdrc::transfer::RoomStatus roomStatus;
    error.clear();
    if (!client.QueryRoom("123456", &roomStatus, &error)) {
        FUZZ_CHECK(!error.empty(), "a failure without text");
    }
    cdrc::fuzz::SpinOnce();
    return 0;
}
