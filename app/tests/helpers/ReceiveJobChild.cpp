// A process that receives one file the way the program would, with the
// program's record of files in flight and its transfer settings, for the
// tests and probes that kill a receive in the middle. The file comes from a
// sender in this same process, through a signalling service on 127.0.0.1 of
// this process too. Usage:
//   app_receive_job_child <record folder> <file to send> <folder to receive into>
// It prints "writing" once the receive has written its first chunk and, with
// CDRC_PAUSE_WRITING set, stops there for good (to be killed); otherwise it
// prints "done" once both ends have ended and exits 0 when both succeeded.

#include "bridge/FileTransferBridge.h"
#include "cdrc/FilesInFlight.h"
#include "cdrc/transfer/FileTransfer.h"

#include "cdrc/testsupport/FakeSignalingServer.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <unistd.h>

namespace {

void Say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <record folder> <file to send> <folder to receive into>\n", argv[0]);
        return 2;
    }
    if (!cdrc::KeepFilesInFlightRecord(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot keep a record in %s\n", argv[1]);
        return 2;
    }
    const std::string source = argv[2];
    const std::string inbox = argv[3];

    cdrc::testsupport::FakeSignalingServer server;
    cdrc::transfer::Config config = FileTransferLibrary::settings(server.BaseUrl());
    config.iceServers = {{"stun:127.0.0.1:9", "", ""}};  // nothing listens there
    cdrc::transfer::FileTransfer sending(config, cdrc::transfer::PeerReach::kLoopbackOnly);
    cdrc::transfer::FileTransfer receiving(config, cdrc::transfer::PeerReach::kLoopbackOnly);

    std::atomic<bool> told{false};
    cdrc::transfer::Callbacks receiverHooks;
    receiverHooks.onProgress = [&told](std::uint64_t done, std::uint64_t) {
        if (done == 0 || told.exchange(true)) return;
        Say("writing");
        if (std::getenv("CDRC_PAUSE_WRITING") != nullptr) {
            for (;;) ::pause();
        }
    };
    std::future<cdrc::transfer::TransferResult> received;
    cdrc::transfer::Callbacks senderHooks;
    senderHooks.onPickupCode = [&](const std::string& code) {
        received =
            std::async(std::launch::async, [&, code] { return receiving.ReceiveFile(code, inbox, receiverHooks); });
    };
    const cdrc::transfer::TransferResult sent = sending.SendFile(source, senderHooks);
    cdrc::transfer::TransferResult in;
    if (received.valid()) {
        in = received.get();
    } else {
        in.error = "no receive started";
    }
    if (!sent.ok) std::fprintf(stderr, "send failed: %s\n", sent.error.c_str());
    if (!in.ok) std::fprintf(stderr, "receive failed: %s\n", in.error.c_str());
    Say("done");
    return sent.ok && in.ok ? 0 : 1;
}
