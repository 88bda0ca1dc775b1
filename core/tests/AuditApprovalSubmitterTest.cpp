#include "ops/AuditApprovalSubmitter.h"

#include <gtest/gtest.h>

using cdrc::AuditApprovalScope;
using cdrc::AuditApprovalSubmitter;

namespace {

// Keeps every accepted scope in progress until the test finishes it.
class RecordingSubmitter : public AuditApprovalSubmitter {
public:
    RecordingSubmitter() : AuditApprovalSubmitter(nullptr, nullptr, cdrc::Context{}) {}
    QStringList accepted;
    using AuditApprovalSubmitter::FinishScope;

protected:
    void ProcessScope(const AuditApprovalScope& scope) override { accepted.append(ScopeKey(scope)); }
};

AuditApprovalScope Scope(int type, const char* apply, const char* domain, const char* instance = "") {
    return AuditApprovalScope{type, QString::fromLatin1(apply), QString::fromLatin1(domain), QString::fromLatin1(instance)};
}

TEST(AuditApprovalSubmitterTest, EachApplicationIsProcessedOnceAndNotWhileInProgress) {
    RecordingSubmitter submitter;
    submitter.ProcessScopes({Scope(2, "ap-1", "dom-1"), Scope(2, "ap-1", "dom-other", "ins"), Scope(1, "ap-1", "dom-1"),
                             Scope(3, "ap-2", "dom-1"), Scope(0, "ap-3", "dom-1"), Scope(1, "ap-4", "  "),
                             Scope(1, "ap-5", " dom-1 ")});
    EXPECT_EQ(submitter.accepted, (QStringList{"2|ap-1", "1|ap-1", "1|ap-5"}));

    // Still in progress: a second call skips them; a finished one is taken again.
    submitter.FinishScope(Scope(1, "ap-1", "any"));
    submitter.ProcessScopes({Scope(2, "ap-1", "dom-1"), Scope(1, "ap-1", "dom-1")});
    EXPECT_EQ(submitter.accepted, (QStringList{"2|ap-1", "1|ap-1", "1|ap-5", "1|ap-1"}));
    EXPECT_TRUE(submitter.IsInProgress(Scope(2, "ap-1", "")));
}

TEST(AuditApprovalSubmitterTest, ScopesAreEqualByTypeAndCodeOnly) {
    EXPECT_EQ(Scope(1, "a", "d1", "i1"), Scope(1, "a", "d2", "i2"));
    EXPECT_NE(Scope(1, "a", "d", "i"), Scope(2, "a", "d", "i"));
    EXPECT_NE(Scope(1, "a", "d", "i"), Scope(1, "b", "d", "i"));
}

}  // namespace
