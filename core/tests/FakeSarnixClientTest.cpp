#include <cdrc/testsupport/kernel/FakeSarnixClient.h>

#include "kernel/SarnixClient.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using cdrc::Notification;
using cdrc::kernel::GetSarnixClient;
using cdrc::testsupport::FakeSarnixClient;
using cdrc::testsupport::SarnixAnswer;
using cdrc::testsupport::SarnixCall;
using cdrc::testsupport::SarnixOp;

TEST(FakeSarnixClientTest, InstallsItselfWhileAliveAndRestoresTheBuiltInClient) {
    cdrc::kernel::SarnixClient* builtIn = GetSarnixClient();
    {
        FakeSarnixClient fake;
        EXPECT_EQ(GetSarnixClient(), &fake);
        // The failed construction must not disturb the first fake, which the next line confirms is
        // still installed.
        EXPECT_THROW(FakeSarnixClient second, std::logic_error);
        EXPECT_EQ(GetSarnixClient(), &fake);
    }
    EXPECT_EQ(GetSarnixClient(), builtIn);
    Notification error;
    // The built-in client reports the platform as unsupported here, which shows that real
    // behaviour is back and not just the pointer.
    EXPECT_FALSE(GetSarnixClient()->CheckAvailable(&error));
    EXPECT_EQ(error.code, Notification::kSarnixPlatformUnsupported);
}

TEST(FakeSarnixClientTest, HandedInFakesStayOutOfTheProcessAndLiveBesideAnInstalledOne) {
    cdrc::kernel::SarnixClient* builtIn = GetSarnixClient();
    FakeSarnixClient handedIn(FakeSarnixClient::kHandedIn);
    FakeSarnixClient another(FakeSarnixClient::kHandedIn);
    EXPECT_EQ(GetSarnixClient(), builtIn);
    {
        FakeSarnixClient installed;
        EXPECT_EQ(GetSarnixClient(), &installed);
    }
    EXPECT_EQ(GetSarnixClient(), builtIn);
    Notification error;
    EXPECT_TRUE(handedIn.CheckAvailable(&error));
    EXPECT_EQ(handedIn.CallCount(SarnixOp::kCheckAvailable), 1);
    // Records belong to one instance, so a call on one fake doesn't show up in another.
    EXPECT_EQ(another.CallCount(SarnixOp::kCheckAvailable), 0);
}

TEST(FakeSarnixClientTest, AnswersFromQueueThenResponderThenDefaultAndRecordsEveryCall) {
    FakeSarnixClient fake;
    cdrc::kernel::SarnixClient* client = GetSarnixClient();
    fake.SetNextDomainId(40);
    fake.Enqueue(SarnixOp::kCreateKernelDomain, SarnixAnswer::Domain(7));
    fake.Enqueue(SarnixOp::kCreateKernelDomain, SarnixAnswer::Fail(Notification::kSarnixPlatformUnsupported));
    fake.SetResponder(SarnixOp::kAddFileWhitelist, [](const SarnixCall& call) {
        return call.path == "/bad" ? SarnixAnswer::Fail() : SarnixAnswer::Ok();
    });
    // Queued after the responder was set, yet used before it: the order of setup doesn't matter.
    fake.Enqueue(SarnixOp::kAddFileWhitelist, SarnixAnswer::Fail());
    fake.SetDefault(SarnixOp::kRemoveProcWhitelist, SarnixAnswer::Absent());

    cdrc::storage::MountedInstanceVolume volume;
    volume.mount_point = "/mnt/i1";
    int32_t id = -1;
    Notification error;
    EXPECT_TRUE(client->CreateKernelDomain(volume, &id, &error));
    EXPECT_EQ(id, 7);
    EXPECT_FALSE(client->CreateKernelDomain(volume, &id, &error));
    // A failure resets the id to 0, so the 7 from the call before doesn't linger.
    EXPECT_EQ(id, 0);
    EXPECT_EQ(error.code, Notification::kSarnixPlatformUnsupported);
    EXPECT_TRUE(client->CreateKernelDomain(volume, &id, &error));
    // The queue is empty now, so numbering starts at the configured 40. The queued 7 and the
    // failure used up no number.
    EXPECT_EQ(id, 40);
    EXPECT_TRUE(client->CreateKernelDomain(volume, &id, &error));
    EXPECT_EQ(id, 41);

    EXPECT_FALSE(client->AddFileWhitelist("/good", "h1", 5, &error));  // the queued failure first
    EXPECT_EQ(error.code, Notification::kSarnixIoctlFailed);
    EXPECT_TRUE(client->AddFileWhitelist("/good", "h1", 5, &error));
    EXPECT_FALSE(client->AddFileWhitelist("/bad", "h2", 0, &error));
    EXPECT_TRUE(client->AddProcWhitelist(3, "/bin/p", "h3", {"/bin/p", "-x"}, 1, {{1, "h4"}}, 9, &error));
    const cdrc::kernel::RemoveProcWhitelistResult removal = client->RemoveProcWhitelist(3, "/bin/p", "h3");
    EXPECT_FALSE(removal.ok);
    EXPECT_TRUE(removal.absent);
    // The argv overload is an operation of its own, so the Absent default set for the hash
    // overload doesn't apply and it succeeds.
    EXPECT_TRUE(client->RemoveProcWhitelist(3, "/bin/p", {"/bin/p"}, 0).ok);
    EXPECT_TRUE(client->RemoveKernelDomain(41, &error));
    // A call from another thread with a null error pointer is recorded as well. Joining first
    // ensures it is in the list read next.
    std::thread([client] { client->CheckAvailable(nullptr); }).join();

    const std::vector<SarnixCall> calls = fake.Calls();
    // Four creations, three file entries, one process entry, two process removals, one domain
    // removal and one availability check make 12; the indexes below follow that order.
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[0].volume.mount_point, "/mnt/i1");
    // For a creation the record holds the id that was handed out, as the caller passes none in.
    EXPECT_EQ(calls[0].domainId, 7);
    EXPECT_FALSE(calls[1].ok);
    EXPECT_EQ(calls[3].domainId, 41);
    EXPECT_EQ(fake.CallCount(SarnixOp::kAddFileWhitelist), 3);
    const SarnixCall& argv = calls[7];
    EXPECT_EQ(argv.op, SarnixOp::kAddProcWhitelistArgv);
    EXPECT_EQ(argv.domainId, 3);
    EXPECT_EQ(argv.argv, (std::vector<std::string>{"/bin/p", "-x"}));
    EXPECT_EQ(argv.matchMode, 1);
    EXPECT_EQ(argv.argFileHashes, (std::map<int32_t, std::string>{{1, "h4"}}));
    EXPECT_EQ(argv.ttlSeconds, 9u);
    EXPECT_TRUE(calls[8].absent);
    EXPECT_EQ(calls[9].op, SarnixOp::kRemoveProcWhitelistArgv);
    EXPECT_EQ(calls[10].op, SarnixOp::kRemoveKernelDomain);
    EXPECT_EQ(calls[11].op, SarnixOp::kCheckAvailable);
    fake.ClearCalls();
    EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
