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

// A text is a link when it begins with "brenvo://" (case-sensitive).
bool isLink(const QString& text);

// The code and state a link carries; nothing for a text that is not a link,
// a link that is not a valid URL, or one whose "code" is empty.
std::optional<Callback> parse(const QString& text);

// The first argument (the program path included) that is a link; empty when none.
QString firstLinkArgument(const QStringList& arguments);

}  // namespace SignInLink
