#pragma once

namespace cdrc::testsupport {

// Ends the process at once with `status`, as std::_Exit does (nothing
// unwinds, no exit handler runs: for a child of a test whose parent owns what
// they share), but first through the leak check that the exit handlers would
// have run, with its options: when it finds memory lost, the process ends
// with the check's own status instead, its report on standard error. A child
// process of a test that runs the test's code ends here, never through _exit,
// _Exit or quick_exit (testsupport/leaks/planted_leak_test.py fails on those).
[[noreturn]] void ExitAfterLeakCheck(int status);

}  // namespace cdrc::testsupport
