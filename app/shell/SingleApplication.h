#pragma once

// The program's application object: a QApplication that decides on
// construction whether another instance of this user already runs, and as
// the first instance owns the server profile's folder until it is destroyed.

#include <QApplication>
#include <QString>

class SingleInstance;

class SingleApplication : public QApplication {
    Q_OBJECT

public:
    // An empty key means "cindrel-qt-client-single-instance".
    SingleApplication(int& argc, char** argv, const QString& key = QString());

    bool isRunning() const;
    bool sendMessage(const QString& message);
    void releaseSingleInstance();

signals:
    void messageReceived(const QString& message);

private:
    SingleInstance* instance_;
};
