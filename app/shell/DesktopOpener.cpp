/*
 * Routes addresses to an external program instead of Qt's own opener. Once installed, Qt hands
 * each address of the listed schemes to the slot, which goes through the same static path direct
 * callers use: pick a program, then start it detached. Failures end as a logged warning and a
 * false result.
 */
#include "shell/DesktopOpener.h"

#include "shell/DetachedProgram.h"

#include <QDebug>
#include <QDesktopServices>
#include <QStandardPaths>

const QStringList DesktopOpener::kSchemes = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file")};

DesktopOpener* DesktopOpener::install(QObject* parent) {
    auto* opener = new DesktopOpener(parent);
    for (const QString& scheme : kSchemes) {
        // Qt finds the slot by this name at run time, so renaming openUrl still compiles but
        // breaks the hand-over.
        QDesktopServices::setUrlHandler(scheme, opener, "openUrl");
    }
    return opener;
}

DesktopOpener::~DesktopOpener() {
    for (const QString& scheme : kSchemes) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

QString DesktopOpener::programFor(const QUrl& url) {
    // The desktop's opener first; where there is none, the browsers Qt's own
    // opener would try (the one the user names only for web addresses).
    QStringList candidates{QStringLiteral("xdg-open")};
    if (!url.isLocalFile()) {
        for (const char* variable : {"DEFAULT_BROWSER", "BROWSER"}) {
            const QString named = qEnvironmentVariable(variable);
            if (!named.isEmpty()) {
                candidates << named;
            }
        }
    }
    candidates << QStringLiteral("google-chrome") << QStringLiteral("firefox") << QStringLiteral("mozilla")
               << QStringLiteral("opera");
    for (const QString& candidate : candidates) {
        // The whole value is looked up as one executable, so a variable holding "firefox
        // --new-window" finds nothing and the next candidate is tried.
        const QString program = QStandardPaths::findExecutable(candidate);
        if (!program.isEmpty()) {
            return program;
        }
    }
    return {};
}

bool DesktopOpener::open(const QUrl& url) {
    const QString program = programFor(url);
    if (program.isEmpty()) {
        qWarning().noquote() << "[DesktopOpener] no program to open a" << url.scheme() << "address with";
        return false;
    }
    QString error;
    // The encoded form is pure ASCII (a space becomes %20), so Latin-1 loses nothing.
    if (!DetachedProgram::start(program, {QString::fromLatin1(url.toEncoded())}, &error)) {
        qWarning().noquote() << "[DesktopOpener] cannot start" << program << "-" << error;
        return false;
    }
    return true;
}

void DesktopOpener::openUrl(const QUrl& url) { open(url); }
