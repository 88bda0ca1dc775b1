#include "cdrc/Notification.h"
#include "cdrc/CatalogueText.h"

#include <QMetaType>
#include <QRegularExpression>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "NotificationTable.h"

namespace cdrc {

std::function<QString(const QString&)> Notification::translate_;

namespace {

// One compiled pattern per thread: notifications are built and printed on
// every thread, and a QRegularExpression is only reentrant.
const QRegularExpression& PlaceholderPattern() {
    thread_local const QRegularExpression pattern(QStringLiteral("\\{(\\w+)\\}"));
    return pattern;
}

bool IsListedCode(int32_t code) { return code >= 0 && code < Notification::kCodeCount; }

// Queued signals carry notifications across threads; registering at load time
// makes the name usable before any signal is connected.
[[maybe_unused]] const int kNotificationMetaTypeId = qRegisterMetaType<Notification>("cdrc::Notification");

bool IsAsciiDigit(QChar ch) { return ch >= QLatin1Char('0') && ch <= QLatin1Char('9'); }

// A %-marker as QString::arg reads it: '%', an optional 'L', one or two digits
// giving 1..99. Returns the marker number and its length, or 0.
int MarkerAt(const QString& text, qsizetype pos, qsizetype* length) {
    if (text.at(pos) != QLatin1Char('%')) return 0;
    qsizetype i = pos + 1;
    if (i < text.size() && text.at(i) == QLatin1Char('L')) ++i;
    if (i >= text.size() || !IsAsciiDigit(text.at(i))) return 0;
    int number = text.at(i).digitValue();
    ++i;
    if (i < text.size() && IsAsciiDigit(text.at(i))) {
        number = number * 10 + text.at(i).digitValue();
        ++i;
    }
    if (number < 1) return 0;
    *length = i - pos;
    return number;
}

QString FillValues(const QString& text, const QList<QString>& inOrder) {
    // The k-th value goes to the k-th lowest marker number present, as repeated
    // QString::arg calls would do; but all markers are replaced in one pass, so
    // a value that itself contains "%2" is not filled in again.
    std::map<int, std::optional<QString>> values;
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype length = 0;
        if (const int number = MarkerAt(text, i, &length)) values.emplace(number, std::nullopt);
    }
    auto slot = values.begin();
    for (const QString& value : inOrder) {
        if (slot == values.end()) break;
        slot->second = value;
        ++slot;
    }

    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        qsizetype length = 0;
        const int number = MarkerAt(text, i, &length);
        const auto found = number ? values.find(number) : values.end();
        if (found != values.end() && found->second) {
            result += *found->second;
            i += length;
        } else {
            result += text.at(i);
            ++i;
        }
    }
    return result;
}

}  // namespace

Notification::Notification(NotificationCode code, NotificationType type, std::initializer_list<Param> params)
    : code(code), type(type) {
    for (const auto& [name, value] : params) this->params.insert(name, value);

    QList<QString> missing;
    for (const QString& name : GetRequiredParams(code)) {
        if (!this->params.contains(name)) missing.append(name);
    }
    if (!missing.isEmpty()) {
        QString message = CodeToString(code) + QStringLiteral(" missed:");
        for (const QString& name : missing) message += QLatin1Char(' ') + name;
        throw std::runtime_error(message.toStdString());
    }
}

void Notification::SetTranslator(std::function<QString(const QString&)> translator) {
    translate_ = std::move(translator);
}

QString Notification::CodeToString(NotificationCode code) {
    if (!IsListedCode(code)) return QStringLiteral("unknown notification code ");
    return QString::fromLatin1(detail::kNotificationCodeNames[static_cast<size_t>(code)]);
}

QString Notification::TemplateString() const {
    if (code < 1 || code >= kCodeCount) return QStringLiteral("unknown message");
    return QString::fromLatin1(detail::kNotificationTemplates[static_cast<size_t>(code) - 1]);
}

QList<QString> Notification::GetRequiredParams(NotificationCode code) const {
    if (code < 1 || code >= kCodeCount) return {};
    return ExtractParamOrder(QString::fromLatin1(detail::kNotificationTemplates[static_cast<size_t>(code) - 1]));
}

QList<QString> Notification::ExtractParamOrder(const QString& text) {
    QList<QString> order;
    auto it = PlaceholderPattern().globalMatch(text);
    while (it.hasNext()) order.append(it.next().captured(1));
    return order;
}

QString Notification::ToPercentFormat(const QString& text) {
    QString result;
    qsizetype last = 0;
    int marker = 0;
    auto it = PlaceholderPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        result += QStringView(text).mid(last, match.capturedStart() - last);
        result += QLatin1Char('%') + QString::number(++marker);
        last = match.capturedEnd();
    }
    result += QStringView(text).mid(last);
    return result;
}

QString Notification::FillParams(QString text, const QList<QString>& order) const {
    QList<QString> values;
    for (const QString& name : order) values.append(params.value(name).toString());
    return FillValues(text, values);
}

QString Notification::DefaultText() const {
    const QString text = TemplateString();
    return FillParams(ToPercentFormat(text), ExtractParamOrder(text));
}

QString Notification::Localized() const {
    if (!translate_) return DefaultText();
    const QString text = TemplateString();
    // A catalogue's text among the values is told now too.
    QList<QString> values;
    for (const QString& name : ExtractParamOrder(text)) {
        const QVariant value = params.value(name);
        values.append(value.metaType() == QMetaType::fromType<CatalogueText>() ? value.value<CatalogueText>().Told()
                                                                               : value.toString());
    }
    return FillValues(translate_(ToPercentFormat(text)), values);
}

}  // namespace cdrc
