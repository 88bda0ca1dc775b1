#pragma once

// What the tests of the program's leftover files share: the test-support
// names they use, and failures that read well (a name as text, a file's
// content by its size). For test sources only: it brings names into the
// global namespace.

#include "cdrc/testsupport/TemporaryLookalikes.h"
#include "cdrc/testsupport/TestSupport.h"

#include <QByteArray>
#include <QString>

#include <ostream>

using cdrc::testsupport::Lookalike;
using cdrc::testsupport::ReadFile;
using cdrc::testsupport::TempDir;
using cdrc::testsupport::WriteFile;

// In the global namespace, beside Qt's types, so that the test framework
// finds them through the argument.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& content, std::ostream* out) { *out << content.size() << " bytes"; }
