#include "shell/LogRedaction.h"

#include <gtest/gtest.h>

namespace {

struct RedactionCase {
    const char* name;
    const char* text;
    const char* expected;
};

void PrintTo(const RedactionCase& c, std::ostream* out) { *out << c.name; }

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(Redaction, MasksSecretValuesOnly) {
    EXPECT_EQ(redactSecretsInText(QString::fromUtf8(GetParam().text)).toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Redaction,
    ::testing::Values(
        RedactionCase{"SignInLink", "open brenvo://callback?code=9f8e&state=ab1",
                      "open brenvo://callback?code=<redacted>&state=ab1"},
        RedactionCase{"CodeNotFirst", "https://h/cb?state=1&Code=xyz#frag",
                      "https://h/cb?state=1&Code=<redacted>#frag"},
        RedactionCase{"TokensInQueryAndFragment", "https://h/p?access_token=aa.bb&x=1#id_token=cc",
                      "https://h/p?access_token=<redacted>&x=1#id_token=<redacted>"},
        RedactionCase{"JsonMembers", R"({"refresh_token": "r1", "clientSecret":"s\"2", "name":"ann"})",
                      R"({"refresh_token": "<redacted>", "clientSecret":"<redacted>", "name":"ann"})"},
        RedactionCase{"BearerHeader", "Authorization: Bearer eyJ0eXAi.x-y_z", "Authorization: Bearer <redacted>"},
        RedactionCase{"SimilarNamesKept", "https://h/p?codec=h264&zipcode=1", "https://h/p?codec=h264&zipcode=1"},
        RedactionCase{"PlainText", "code = 12 and token count 3", "code = 12 and token count 3"},
        RedactionCase{"EmptyValue", "https://h/cb?code=&state=1", "https://h/cb?code=&state=1"},
        // Signed download addresses: whoever holds the signature can fetch the file.
        RedactionCase{"SignedDownloadAddress",
                      "Error transferring https://cdn.example/dl/setup.run?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                      "&X-Amz-Credential=AKIA%2F20240101&X-Amz-SignedHeaders=host&X-Amz-Signature=9f86d0&sig=ab%2Bcd"
                      " - server replied: Forbidden",
                      "Error transferring https://cdn.example/dl/setup.run?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                      "&X-Amz-Credential=<redacted>&X-Amz-SignedHeaders=host&X-Amz-Signature=<redacted>"
                      "&sig=<redacted> - server replied: Forbidden"},
        RedactionCase{"OtherSignatureParameters",
                      "https://h/f?Signature=s1&Key-Pair-Id=K&q-signature=s2&sign=s3&x-sig=s4&SignatureVersion=2",
                      "https://h/f?Signature=<redacted>&Key-Pair-Id=K&q-signature=<redacted>&sign=<redacted>"
                      "&x-sig=<redacted>&SignatureVersion=2"},
        // A JSON reply may write "&" inside its strings as \u0026.
        RedactionCase{
            "EscapedSeparatorsInJson",
            R"({"downloadLinux":"https://cdn.example/a.run?X-Amz-Date=1\u0026X-Amz-Signature=9f\u0026x=1"})",
            R"({"downloadLinux":"https://cdn.example/a.run?X-Amz-Date=1\u0026X-Amz-Signature=<redacted>\u0026x=1"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
