#pragma once

#include <QStringList>

namespace cdrc::testsupport {

class TempDir;

// Ends the process at once with `status`, as std::_Exit does (nothing
// unwinds, no exit handler runs: for a child of a test whose parent owns what
// they share), but first through the leak check that the exit handlers would
// have run, with its options: when it finds memory lost, the process ends
// with the check's own status instead, its report on standard error. A child
// process of a test that runs the test's code ends here, never through _exit,
// _Exit or quick_exit (testsupport/leaks/planted_leak_test.py fails on those).
[[noreturn]] void ExitAfterLeakCheck(int status);

// Ends a test's child that ran the test's body (a death test's): removes
// `made`, the child's own folder (nothing unwinds its stack), and ends through
// ExitAfterLeakCheck with 0 when nothing failed; else 1, with the failures on
// standard error for the test's report.
[[noreturn]] void EndTestChild(const QStringList& failures, TempDir& made);

}  // namespace cdrc::testsupport
