#pragma once

// Puts one mock per context object into an engine's root context, under the
// names the program's start-up uses, in the same order.

class QQmlEngine;
class MockPathManager;
class MockCasdoorHelper;
class MockUpdateManager;
class MockSentryBridge;
class MockAppConfig;
class MockLanguageManager;
class MockCdrcBridge;
class MockFileTransferBridge;
class MockArrearsManager;

struct MockContextObjects {
    MockPathManager* pathManager = nullptr;
    MockCasdoorHelper* casdoorHelper = nullptr;
    MockUpdateManager* updateManager = nullptr;
    MockSentryBridge* sentryBridge = nullptr;
    MockAppConfig* appConfig = nullptr;
    MockLanguageManager* languageManager = nullptr;
    MockCdrcBridge* cdrcBridge = nullptr;
    MockFileTransferBridge* fileTransferBridge = nullptr;
    MockArrearsManager* arrearsManager = nullptr;
};

// The mocks are children of the engine. Also puts "qrc:/" on the import path.
MockContextObjects installMockContext(QQmlEngine* engine);
