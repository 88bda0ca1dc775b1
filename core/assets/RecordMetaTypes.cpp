// The façade's records travel through queued connections, string-based
// connections and variants under these names; registered when the library
// loads (the notification's names are registered by the runtime).
#include "cdrc/AuditInfo.h"
#include "cdrc/DomainInfo.h"
#include "cdrc/InstanceApplyFileInfo.h"
#include "cdrc/InstanceInfo.h"
#include "cdrc/MessageInfo.h"
#include "cdrc/UserInfo.h"

#include <QMetaType>

#include <cstdint>

namespace {

template <typename T>
void RegisterNames(const char* fullName, const char* shortName) {
    qRegisterMetaType<T>(fullName);
    QMetaType::registerNormalizedTypedef(shortName, QMetaType::fromType<T>());
}

void RegisterRecordMetaTypes() {
    RegisterNames<cdrc::DomainInfo>("cdrc::DomainInfo", "DomainInfo");
    RegisterNames<cdrc::InstanceApplyFileInfo>("cdrc::InstanceApplyFileInfo", "InstanceApplyFileInfo");
    RegisterNames<cdrc::InstanceInfo>("cdrc::InstanceInfo", "InstanceInfo");
    RegisterNames<cdrc::AuditInfo>("cdrc::AuditInfo", "AuditInfo");
    RegisterNames<cdrc::MessageInfo>("cdrc::MessageInfo", "MessageInfo");
    RegisterNames<cdrc::UserInfo>("cdrc::UserInfo", "UserInfo");
    qRegisterMetaType<uint32_t>("uint32_t");
}

}  // namespace

Q_CONSTRUCTOR_FUNCTION(RegisterRecordMetaTypes)
