#pragma once

#include <QMetaType>
#include <QString>

namespace cdrc {

// A server this installation trusts, with free-form information about it.
struct TrustedServerInfo {
    QString server_url;
    QString info;

    friend bool operator==(const TrustedServerInfo&, const TrustedServerInfo&) = default;
};

}  // namespace cdrc

Q_DECLARE_METATYPE(cdrc::TrustedServerInfo)
