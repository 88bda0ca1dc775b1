/*
 * Checks that the log filter replaces secret values by "<redacted>" and leaves the text around
 * them as it was. One parameterised test runs a table of rows, each giving an input and the
 * complete output expected for it, so a new case needs only a new row. The rows cover address
 * parameters and fragments, JSON members, a bearer header, and addresses nested inside another
 * address's parameter. Rows whose text must come back unchanged guard against masking too much.
 */
#include "shell/LogRedaction.h"

#include <gtest/gtest.h>

namespace {

// The members point at string literals, which live as long as the process, so gtest can copy and
// keep a row freely.
struct RedactionCase {
    const char* name;
    const char* text;
    // The whole output, so a lost separator or a changed parameter name fails the row too.
    const char* expected;
};

// gtest finds this through the argument's namespace, so it must stay beside the struct. Without it
// a failing row would be shown as raw bytes instead of its name.
void PrintTo(const RedactionCase& c, std::ostream* out) { *out << c.name; }

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

// Fails both when a secret stays readable and when a harmless value is masked. Case does not
// matter (Code is masked like code), but part of a name is not enough: zipcode and
// SignatureVersion keep their values. code_challenge stays while code_verifier goes, since the
// challenge is sent openly in the sign-in address and only the verifier is secret.
TEST_P(Redaction, MasksSecretValuesOnly) {
    // With std::string on one side the characters are compared, not the pointers.
    EXPECT_EQ(redactSecretsInText(QString::fromUtf8(GetParam().text)).toStdString(), GetParam().expected);
}

// Each row's name becomes part of a test name, so it must be unique and hold only letters, digits
// or underscores. A value ends at the separator of its own encoding level: after sig%253D, SECRET2
// ends at %2526, while the plain token=ab%26cd%3Dsig%3Def runs on to the plain "&", encoded
// separators included. An empty value gets no mark.
INSTANTIATE_TEST_SUITE_P(
    Texts, Redaction,
    ::testing::Values(
        RedactionCase{"SignInLink", "open brenvo://callback?code=9f8e&state=ab1",
                      "open brenvo://callback?code=<redacted>&state=<redacted>"},
        RedactionCase{"CodeNotFirst", "https://h/cb?state=1&Code=xyz#frag",
                      "https://h/cb?state=<redacted>&Code=<redacted>#frag"},
        RedactionCase{"TokensInQueryAndFragment", "https://h/p?access_token=aa.bb&x=1#id_token=cc",
                      "https://h/p?access_token=<redacted>&x=1#id_token=<redacted>"},
        RedactionCase{"JsonMembers", R"({"refresh_token": "r1", "clientSecret":"s\"2", "name":"ann"})",
                      R"({"refresh_token": "<redacted>", "clientSecret":"<redacted>", "name":"ann"})"},
        RedactionCase{"BearerHeader", "Authorization: Bearer eyJ0eXAi.x-y_z", "Authorization: Bearer <redacted>"},
        RedactionCase{"SimilarNamesKept", "https://h/p?codec=h264&zipcode=1", "https://h/p?codec=h264&zipcode=1"},
        RedactionCase{"PlainText", "code = 12 and token count 3", "code = 12 and token count 3"},
        RedactionCase{"EmptyValue", "https://h/cb?code=&state=", "https://h/cb?code=&state="},
        // Sign-in flow values, API keys, sessions and authorisations.
        RedactionCase{"SignInFlowParameters",
                      "https://sso/login/oauth/authorize?client_id=8ed4&response_type=code&state=1700-ab12"
                      "&code_challenge=E9Mr&code_verifier=dBjftJeZ&scope=read",
                      "https://sso/login/oauth/authorize?client_id=8ed4&response_type=code&state=<redacted>"
                      "&code_challenge=E9Mr&code_verifier=<redacted>&scope=read"},
        RedactionCase{"KeysSessionsAuthorisations",
                      "GET https://h/v1?apikey=AK1&api_key=AK2&session=S1&sessionid=S2&JSESSIONID=S3&auth=A1"
                      "&authUserId=u-1&page=2",
                      "GET https://h/v1?apikey=<redacted>&api_key=<redacted>&session=<redacted>&sessionid=<redacted>"
                      "&JSESSIONID=<redacted>&auth=<redacted>&authUserId=u-1&page=2"},
        RedactionCase{"SignInFlowJsonMembers", R"({"state":"1700-ab12","code_verifier":"v","auth":"a","sync":"on"})",
                      R"({"state":"<redacted>","code_verifier":"<redacted>","auth":"<redacted>","sync":"on"})"},
        // A signed address inside another address's parameter, percent-encoded
        // once or twice, or not encoded at all.
        RedactionCase{"SignatureInAnEncodedNestedAddress",
                      "redirect to https://h/go?next=https%3A%2F%2Fcdn.example%2Fa.run%3FX-Amz-Date%3D1"
                      "%26X-Amz-Signature%3DSECRET1%26x%3D1&lang=en",
                      "redirect to https://h/go?next=https%3A%2F%2Fcdn.example%2Fa.run%3FX-Amz-Date%3D1"
                      "%26X-Amz-Signature%3D<redacted>%26x%3D1&lang=en"},
        RedactionCase{"SignatureInATwiceEncodedNestedAddress",
                      "https://h/a?u=https%3A%2F%2Fh2%2Fb%3Fv%3Dhttps%253A%252F%252Fcdn%252Fc%253Fsig%253DSECRET2"
                      "%2526k%253D1%26w%3D2",
                      "https://h/a?u=https%3A%2F%2Fh2%2Fb%3Fv%3Dhttps%253A%252F%252Fcdn%252Fc%253Fsig%253D<redacted>"
                      "%2526k%253D1%26w%3D2"},
        RedactionCase{"EncodedSeparatorsInsideASecretAreHiddenWithIt", "https://h/a?token=ab%26cd%3Dsig%3Def&x=1",
                      "https://h/a?token=<redacted>&x=1"},
        RedactionCase{"TokenInAnEncodedNestedAddress", "https://h/a?next=%2Fcb%3Faccess_token%3DSECRET3%23f",
                      "https://h/a?next=%2Fcb%3Faccess_token%3D<redacted>%23f"},
        RedactionCase{"SignatureInAPlainNestedAddress", "https://h/go?next=https://cdn/a.run?sig=SECRET4&lang=en",
                      "https://h/go?next=https://cdn/a.run?sig=<redacted>&lang=en"},
        RedactionCase{"EncodedTextWithoutParametersKept", "https://h/a?q=100%25%20sure%3F&page=%3D2",
                      "https://h/a?q=100%25%20sure%3F&page=%3D2"},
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
