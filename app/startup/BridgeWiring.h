#pragma once

// The two interface bridges in front of the core and the transfer library,
// made in their place among the context objects. Kept apart from the rest of
// the wiring: each is completed where its class is built.

#include <QObject>

class BridgeProfile;
class PathManager;
class QCoreApplication;

namespace BridgeWiring {

// The running server profile (AppCfg::currentProfile()) as the bridge sees it.
const BridgeProfile& serverProfile();

// Hands the profile's sign-on and key-service addresses to the core, creates
// the core data root and the `CdrcBridge` over "meta.db" in it, initialises
// it and connects its encryption breadcrumbs. Null when the program is built
// without the bridge.
QObject* createCdrcBridge(const PathManager& paths, QCoreApplication& app);

// The `FileTransferBridge` to the profile's signalling service; null when the
// program is built without it.
QObject* createFileTransferBridge(QCoreApplication& app);

}  // namespace BridgeWiring
