#pragma once

// What start-up does between creating the QML engine and loading the root
// document: the engine's network access, the objects QML reaches by name, in
// their fixed order, the service end-points for the core, and the connections
// through which crash reporting, the environment and the update cache follow
// those objects.

#include <QObject>
#include <QString>
#include <QStringList>

class AppConfig;
class ArrearsManager;
class CasdoorHelper;
class LanguageManager;
class PathManager;
class QQmlApplicationEngine;
class SentryBridge;
class SingleApplication;
class UpdateManager;

namespace ContextWiring {

// The context objects as start-up made them. The two bridges are plain
// objects here: they are made by BridgeWiring.cpp, and null until it can.
struct ContextObjects {
    PathManager* pathManager = nullptr;
    CasdoorHelper* casdoorHelper = nullptr;
    UpdateManager* updateManager = nullptr;
    SentryBridge* sentryBridge = nullptr;
    AppConfig* appConfig = nullptr;
    LanguageManager* languageManager = nullptr;
    QObject* cdrcBridge = nullptr;
    QObject* fileTransferBridge = nullptr;
    ArrearsManager* arrearsManager = nullptr;
};

// Gives the engine the program's network access for what it loads by
// address (QmlNetwork.h), creates the objects (children of `app`, except the
// process-wide sign-in object), sets them on the engine's root context in
// order, makes every connection and posts the scan of the arguments for a
// sign-in link.
ContextObjects createContextObjects(QQmlApplicationEngine& engine, SingleApplication& app, PathManager* paths);

// QML_DISK_CACHE_PATH and the update cache follow the cache folder.
void applyCacheDirEnvironment(const PathManager& paths, UpdateManager& updates);
// Applies it now and whenever the cache folder moves (while `context` lives).
void followCacheDirectory(PathManager& paths, UpdateManager& updates, QObject* context);

// Deletes the objects that are children of the application object, last
// made first, while the application still exists.
void destroyContextObjects(ContextObjects& objects);

// A sign-in link (from a second start or the arguments) goes to the sign-in
// object; anything else, "wakeup" included, is ignored. True when handed on.
bool handOverSignInLink(const QString& message, CasdoorHelper& helper);

// Breadcrumbs and the report user that follow sign-in, sign-out and updates.
void connectCrashReportHooks(CasdoorHelper& helper, UpdateManager& updates);

// The interface language: the language manager (a child of `parent`) made,
// its initial language applied and published on the engine, which retranslates
// and passes the language's locale to its windows at every change. Qt's
// catalogue that the engine installs by itself (at its first load, for the
// default locale) is dropped once loaded: Qt's own texts follow the
// interface language, as the program's do.
LanguageManager* wireLanguage(QQmlApplicationEngine& engine, QObject* parent);

// After a server switch: the lock is released, the program starts anew with
// "--server-switched" and this process quits. The new program holds none of
// this one's descriptors but standard input, output and error.
void restartAfterServerSwitch(SingleApplication& app);

}  // namespace ContextWiring
