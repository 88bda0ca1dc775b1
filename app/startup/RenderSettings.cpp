/*
 * Sets Qt Quick's rendering variables in the process environment, only where the user's own choice
 * leaves room for it.
 */
#include "startup/RenderSettings.h"

#include <QByteArray>
#include <QtGlobal>

namespace RenderSettings {

namespace {

void setWhenUnset(const char* name, const QByteArray& value) {
    // Empty counts as unset: QSG_ATLAS_WIDTH="" becomes "512".
    if (qEnvironmentVariableIsEmpty(name)) {
        qputenv(name, value);
    }
}

}  // namespace

void applyDefaults() {
    if (qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND") && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") &&
        qEnvironmentVariableIsEmpty("QMLSCENE_DEVICE")) {
        qputenv("QSG_RHI_BACKEND", "opengl");
    }
    const QByteArray side = QByteArray::number(kTextureAtlasSide);
    setWhenUnset("QSG_ATLAS_WIDTH", side);
    setWhenUnset("QSG_ATLAS_HEIGHT", side);
}

}  // namespace RenderSettings
