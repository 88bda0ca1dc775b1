#pragma once

// Opens addresses (web pages, local folders and files) with the desktop's own
// opener, started through DetachedProgram so that it (and the browser or
// file manager it starts in turn) holds none of this process's descriptors.
// Installed, it also takes the web and file addresses that the interface
// opens through Qt (Qt.openUrlExternally, QDesktopServices::openUrl).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class DesktopOpener : public QObject {
    Q_OBJECT

public:
    // The schemes it takes over from Qt: every address the program opens.
    static const QStringList kSchemes;

    // Takes over the schemes for as long as the returned object (a child of
    // `parent`) lives.
    static DesktopOpener* install(QObject* parent);
    ~DesktopOpener() override;

    // True when the opener program was started for `url`.
    static bool open(const QUrl& url);

    // The program that opens `url`: "xdg-open"; where the desktop has none,
    // the browser $DEFAULT_BROWSER or $BROWSER names (web addresses only) or
    // a known browser, as Qt's own opener would. Empty when none is installed.
    static QString programFor(const QUrl& url);

public slots:
    // Called by Qt for the schemes taken over.
    void openUrl(const QUrl& url);

private:
    explicit DesktopOpener(QObject* parent) : QObject(parent) {}
};
