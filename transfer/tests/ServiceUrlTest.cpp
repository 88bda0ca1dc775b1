// Addresses of the signalling service: the room API's HTTP base, the
// signalling socket's URL and the percent-encoded pickup code in both.

#include "ServiceUrl.h"
#include "SignalingClient.h"

#include <gtest/gtest.h>

namespace cdrc::transfer {
namespace {

// One configured address with the two bases expected from it, one for the room API and one for the
// signalling socket. Both are derived separately from the same text, so a single setting serves
// both whichever scheme it was written with.
struct BaseCase {
    const char* name;
    const char* configured;
    const char* http;
    const char* webSocket;
};

class ServiceBaseTest : public ::testing::TestWithParam<BaseCase> {};

TEST_P(ServiceBaseTest, RewritesSchemeAndTrimsSlashesAndBlanks) {
    EXPECT_EQ(HttpServiceBase(GetParam().configured), GetParam().http);
    EXPECT_EQ(WebSocketServiceBase(GetParam().configured), GetParam().webSocket);
}

// The secure forms map to each other (wss and https), as do the plain ones (ws and http). An
// address without a scheme gets the plain ones. A path is kept, only the slashes at its end go,
// and an unknown scheme such as ftp passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceBaseTest,
    ::testing::Values(
        BaseCase{"WssOneSlash", "wss://relay.example:8443/", "https://relay.example:8443", "wss://relay.example:8443"},
        BaseCase{"WsCapitalsTwoSlashes", "WS://relay.example:9000//", "http://relay.example:9000",
                 "WS://relay.example:9000"},
        BaseCase{"BareHostWithBlanks", "  127.0.0.1:8080  ", "http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
        BaseCase{"HttpsWithPath", "https://relay.example/transfer/", "https://relay.example/transfer",
                 "wss://relay.example/transfer"},
        BaseCase{"HttpCapitals", "HTTP://relay.example", "HTTP://relay.example", "ws://relay.example"},
        BaseCase{"HttpsCapitals", "HTTPS://relay.example///", "HTTPS://relay.example", "wss://relay.example"},
        BaseCase{"OtherSchemeKept", "ftp://relay.example/", "ftp://relay.example", "ftp://relay.example"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EncodingCase {
    const char* name;
    const char* code;
    const char* encoded;
};

class PickupCodeEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// Each code is checked alone and inside the socket's URL, so BuildUrl must encode it exactly once:
// "%26" has to appear there as "%2526". An empty code still gives a complete URL, with
// "code=&role=receiver".
TEST_P(PickupCodeEncodingTest, EncodesEveryByteOutsideTheUnreservedSet) {
    EXPECT_EQ(PercentEncode(GetParam().code), GetParam().encoded);
    EXPECT_EQ(
        SignalingClient::BuildUrl("http://127.0.0.1:1", GetParam().code, SignalingClient::kReceiver),
        std::string("ws://127.0.0.1:1/api/ws/webrtc?code=") + GetParam().encoded + "&role=receiver&channel=shared");
}

// Expected forms written by hand from the UTF-8 bytes (RFC 3986 unreserved set).
INSTANTIATE_TEST_SUITE_P(Table, PickupCodeEncodingTest,
                         ::testing::Values(EncodingCase{"Digits", "482913", "482913"},
                                           EncodingCase{"UnreservedKept", "aZ09-._~", "aZ09-._~"},
                                           EncodingCase{"Ampersand", "12&role=sender", "12%26role%3Dsender"},
                                           EncodingCase{"Blank", "12 34", "12%2034"},
                                           EncodingCase{"PercentItself", "%26", "%2526"},
                                           EncodingCase{"PlusAndSlash", "a+b/c?d#e", "a%2Bb%2Fc%3Fd%23e"},
                                           EncodingCase{"NonAscii", "取件", "%E5%8F%96%E4%BB%B6"},
                                           EncodingCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The base ends in a slash and the path begins with one, yet only one may appear between them.
TEST(SignalingUrlTest, RoleAndChannelFollowTheCode) {
    const auto url = [](SignalingClient::Role role) {
        return SignalingClient::BuildUrl("https://relay.example/", "7", role);
    };
    EXPECT_EQ(url(SignalingClient::kSender), "wss://relay.example/api/ws/webrtc?code=7&role=sender&channel=shared");
    EXPECT_EQ(url(SignalingClient::kReceiver), "wss://relay.example/api/ws/webrtc?code=7&role=receiver&channel=shared");
    // Role values outside the two named ones, above or below, are treated as the receiver, so only
    // kSender itself yields role=sender.
    EXPECT_EQ(url(static_cast<SignalingClient::Role>(5)),
              "wss://relay.example/api/ws/webrtc?code=7&role=receiver&channel=shared");
    EXPECT_EQ(url(static_cast<SignalingClient::Role>(-1)),
              "wss://relay.example/api/ws/webrtc?code=7&role=receiver&channel=shared");
}

}  // namespace
}  // namespace cdrc::transfer
