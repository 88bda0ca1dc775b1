#pragma once

// Every load the QML engine makes by address (a picture such as the user's
// avatar, a document, a script's XMLHttpRequest) goes through the program's
// reply guard, as every request of the program does: the engine's network
// access managers come from one factory whose managers cap each reply and
// end it at a deadline. The web views are not among them: the web engine
// loads their pages through its own network stack.

#include <QtGlobal>

#include <chrono>

class QQmlEngine;

namespace QmlNetwork {

// The most one load may bring: far beyond any picture the interface shows.
inline constexpr qint64 kMaxLoadBytes = 10 * 1024 * 1024;
// By when one load has ended, however the server trickles or keeps silent.
inline constexpr std::chrono::milliseconds kLoadDeadline{30000};

// Gives `engine` the factory; before the engine loads anything. The factory
// is one for the process and outlives every engine.
void install(QQmlEngine& engine);

}  // namespace QmlNetwork
