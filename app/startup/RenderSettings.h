#pragma once

// How the window is drawn, set for the whole process before the application
// object exists (Qt Quick reads these variables when it starts drawing). A
// value the user set (not empty) is always kept.

namespace RenderSettings {

// The size of one side of Qt Quick's texture atlas, where the window's small
// pictures (icons, the logo) are packed.
constexpr int kTextureAtlasSide = 512;

// QSG_RHI_BACKEND becomes "opengl" when none of QSG_RHI_BACKEND,
// QT_QUICK_BACKEND and QMLSCENE_DEVICE is set. QSG_ATLAS_WIDTH and
// QSG_ATLAS_HEIGHT become kTextureAtlasSide each when unset: Qt's default
// follows the window's size (2048 by 1024 for this window), and making that
// texture costs the first frame tens of milliseconds on a software renderer,
// while the program's pictures fill a small part of even the smaller one
// (a picture that does not fit gets a texture of its own, as before).
void applyDefaults();

}  // namespace RenderSettings
