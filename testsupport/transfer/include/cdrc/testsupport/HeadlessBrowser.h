#pragma once

// One headless Chromium showing one page, for tests that need a WebRTC stack
// no one here wrote. Loopback peer connections are allowed, candidates carry
// plain addresses, and media permission (without which the browser gathers no
// candidate when only loopback is up) is granted with fake devices. The
// browser ends with the object.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace cdrc::testsupport {

class HeadlessBrowser {
public:
    explicit HeadlessBrowser(const QString& url);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // False when "chromium" is not installed or did not start.
    bool Started() const { return started_; }

private:
    QTemporaryDir profile_;
    QProcess process_;
    bool started_ = false;
};

}  // namespace cdrc::testsupport
