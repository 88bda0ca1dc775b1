#pragma once

// Sign-in callback links ("brenvo://...?code=...&state=..."): the system hands
// them to the program as a start argument, and a second start passes them on
// to the running instance.

#include <QString>
#include <QStringList>

#include <optional>

namespace SignInLink {

struct Callback {
    QString code;
    QString state;
};

// Longest link taken, in UTF-8 bytes.
inline constexpr qsizetype kMaxLinkBytes = 16 * 1024;

// A text is a link when it begins with "brenvo://" (case-sensitive).
bool isLink(const QString& text);

// The one rule for sign-in links, whether the program was started with the
// link or a second start hands it over: the code and state of a link of at
// most kMaxLinkBytes without control characters (NUL, line breaks) that
// parses as a URL in tolerant mode and carries a non-empty "code"; nothing
// for anything else. The sign-in itself still checks the state.
std::optional<Callback> parse(const QString& text);

// The first argument (the program path included) that is a link; empty when none.
QString firstLinkArgument(const QStringList& arguments);

}  // namespace SignInLink
