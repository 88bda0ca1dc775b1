#pragma once

// Base of the mock context objects: every invokable call is recorded with its
// arguments, in order, so QML tests can ask what the interface called.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

class CallRecorder : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Every call in order, as {"name": ..., "args": [...]}.
    Q_INVOKABLE QVariantList allCalls() const { return calls_; }
    // The argument lists of the calls of one method, in order.
    Q_INVOKABLE QVariantList calls(const QString& name) const;
    Q_INVOKABLE int callCount(const QString& name) const { return int(calls(name).size()); }
    // The arguments of the last call of a method; an empty list when none.
    Q_INVOKABLE QVariantList lastArgs(const QString& name) const;
    // The names of the calls in order, for order checks.
    Q_INVOKABLE QStringList callNames() const;
    Q_INVOKABLE void clearCalls() { calls_.clear(); }

protected:
    void record(const QString& name, const QVariantList& args = {});

private:
    QVariantList calls_;
};
