/*
 * Keeps one ordered list of name and argument pairs; the queries filter that list afresh on each
 * call, so clearing it resets them all together.
 */
#include "CallRecorder.h"

QVariantList CallRecorder::calls(const QString& name) const {
    QVariantList out;
    for (const QVariant& call : calls_) {
        const QVariantMap entry = call.toMap();
        // Each argument list stays one nested element: f(1) then f(2) gives [[1], [2]].
        if (entry.value(QStringLiteral("name")).toString() == name)
            out.append(QVariant(entry.value(QStringLiteral("args"))));
    }
    return out;
}

// Also empty for a call recorded without arguments; callCount() tells the two cases apart.
QVariantList CallRecorder::lastArgs(const QString& name) const {
    const QVariantList all = calls(name);
    return all.isEmpty() ? QVariantList() : all.last().toList();
}

QStringList CallRecorder::callNames() const {
    QStringList out;
    for (const QVariant& call : calls_) out.append(call.toMap().value(QStringLiteral("name")).toString());
    return out;
}

void CallRecorder::record(const QString& name, const QVariantList& args) {
    calls_.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("args"), args}});
}
