/*
 * Joins QApplication to a SingleInstance that does the work; the search for another instance ends
 * within the constructor, so isRunning() can be asked right after it.
 */
#include "shell/SingleApplication.h"

#include "shell/PathManager.h"
#include "shell/SingleInstance.h"

// As a child of this object, instance_ is deleted with it.
SingleApplication::SingleApplication(int& argc, char** argv, const QString& key)
    : QApplication(argc, argv), instance_(new SingleInstance(key, PathManager::defaultRootDir(), this)) {
    connect(instance_, &SingleInstance::messageReceived, this, &SingleApplication::messageReceived);
}

bool SingleApplication::isRunning() const { return instance_->isRunning(); }

bool SingleApplication::sendMessage(const QString& message) { return instance_->sendMessage(message); }

void SingleApplication::releaseSingleInstance() { instance_->releaseSingleInstance(); }
