/*
 * Switches Qt to the offscreen platform only when no platform was chosen and neither an X11 nor a
 * Wayland display is set.
 */
#include "NoxDisplay.h"

#include <QByteArray>
#include <QtGlobal>

void NoxDisplay::ensureUsablePlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
        qInfo("NoxDisk: no display found, running without a visible window");
    }
}
