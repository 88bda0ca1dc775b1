# Helpers shared by every deliverable's CMakeLists.
#
# Sources are collected by folder so that a new file needs no CMake edit:
# every *.c / *.cpp (and every header, for Qt's moc) in the folders given and
# in every folder below them, so that a role folder nested in a library's
# folder (core/ops/instance, ...) is built without being named anywhere.

function(cdrc_collect_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.c ${dir}/*.cpp ${dir}/*.h ${dir}/*.hpp)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The headers that nearly every source of the libraries includes (Qt's core
# classes and the standard library's most used), and those that every
# document compiled by qmlcachegen includes: precompiled once per library
# with CDRC_FULL_BUILD_SPEEDUPS (cdrc_precompile_headers).
set(CDRC_LIBRARY_PRECOMPILED_HEADERS
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument>
  <QJsonObject> <QJsonValue> <QList> <QMap> <QObject> <QPointer> <QString> <QStringList>
  <QTimer> <QUrl> <QVariant>
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <utility> <vector>)
set(CDRC_QML_PRECOMPILED_HEADERS
  <QtQml/qqmlprivate.h> <QtQml/qjsengine.h> <QtQml/qjsprimitivevalue.h> <QtQml/qjsvalue.h>
  <QtQml/qqmlcomponent.h> <QtQml/qqmlcontext.h> <QtQml/qqmlengine.h>
  <QtCore/qdatetime.h> <QtCore/qobject.h> <QtCore/qstring.h> <QtCore/qstringlist.h>
  <QtCore/qurl.h> <QtCore/qvariant.h> <type_traits>)

# cdrc_precompile_headers(<headers variable> <targets...>)
# With CDRC_FULL_BUILD_SPEEDUPS, each target's C++ sources are compiled with
# the listed headers precompiled (its C sources without them). Only standard
# and Qt headers are listed, so a source that forgets one of them still fails
# in every build without the option (the program's own build, scripts/run.sh).
# Static and shared libraries only: CMake hands an object library's
# precompiled header to the linker with its objects.
function(cdrc_precompile_headers headers)
  if(NOT CDRC_FULL_BUILD_SPEEDUPS)
    return()
  endif()
  set(for_cxx)
  foreach(header IN LISTS ${headers})
    list(APPEND for_cxx "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED)_LIBRARY$")
      message(FATAL_ERROR "cdrc_precompile_headers: ${target} is a ${type}, not a static or shared library")
    endif()
    target_precompile_headers(${target} PRIVATE ${for_cxx})
  endforeach()
endfunction()

# The environment of every test, whoever starts CTest (the README's command,
# a hand-run ctest, CI): the sanitizers' variables set empty, so that options
# in the caller's environment (one that switches the leak check off, say)
# never reach a test and every sanitized program runs with the options
# compiled into it (cmake/SanitizerOptions.cpp), and Qt's offscreen platform.
# A test that needs other options or another platform sets them in its own
# ENVIRONMENT, which comes after these and wins. leak_check_planted_leaks
# fails on a test that takes a sanitizer variable from whoever runs CTest.
set(CDRC_TEST_ENVIRONMENT "ASAN_OPTIONS=" "LSAN_OPTIONS=" "UBSAN_OPTIONS=" "QT_QPA_PLATFORM=offscreen")

# The status a test program (cdrc/testsupport/TestRunStatus.h) or the QML
# test runner ends with when it skipped cases and failed none: the
# SKIP_RETURN_CODE of their tests, so that CTest shows such a run as skipped,
# and a run that failed (a case, or the leak check at exit) as failed. No
# test decides a skip by its output (SKIP_REGULAR_EXPRESSION): a run that
# skipped one case and failed another would show as skipped.
set(CDRC_TEST_SKIPPED_STATUS 77)

# CMake's GoogleTest module gives every test it lists the skip expression
# "[  SKIPPED ]". The tests are listed by a copy of its listing script
# without it (they get CDRC_TEST_SKIPPED_STATUS as SKIP_RETURN_CODE), which
# cdrc_add_gtest_folder hands to the module as the module names its script
# (_GOOGLETEST_DISCOVER_TESTS_SCRIPT). The configuration stops when the script
# no longer holds that expression, and ctest_skip_verdicts fails on a test
# that still has one.
function(cdrc_write_gtest_listing_script out)
  set(original ${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake)
  file(READ ${original} text)
  set(expression [=[SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"]=])
  string(FIND "${text}" "${expression}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${original} does not hold ${expression}: the copy without it cannot be made")
  endif()
  string(REPLACE "${expression}" "" text "${text}")
  set(copy ${PROJECT_BINARY_DIR}/cmake/GoogleTestAddTestsWithoutSkipText.cmake)
  set(written "")
  if(EXISTS ${copy})
    file(READ ${copy} written)
  endif()
  if(NOT written STREQUAL text)
    file(WRITE ${copy} "${text}")
  endif()
  set(${out} ${copy} PARENT_SCOPE)
endfunction()
cdrc_write_gtest_listing_script(CDRC_GTEST_LISTING_SCRIPT)

# cdrc_give_tests_the_suite_environment()
# Called at the end of each CMakeLists.txt that registers tests with add_test:
# every test of that folder gets CDRC_TEST_ENVIRONMENT ahead of its own
# ENVIRONMENT, and a time limit of 600 s unless it has one, as the README's
# command gave them. (cdrc_add_gtest_folder gives its tests the environment.)
function(cdrc_give_tests_the_suite_environment)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    set(environment ${CDRC_TEST_ENVIRONMENT})
    get_test_property(${test} ENVIRONMENT own)
    if(own)
      list(APPEND environment ${own})
    endif()
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}")
    get_test_property(${test} TIMEOUT limit)
    if(NOT limit)
      set_tests_properties(${test} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endfunction()

# cdrc_link_sanitizer_options(<options object library>)
# Links the sanitizers' options (cmake/SanitizerOptions.cpp) into every
# program of the build, wherever it is defined: called once, at the end of
# the top-level CMakeLists.txt.
function(cdrc_link_sanitizer_options options)
  cdrc_programs_below(${PROJECT_SOURCE_DIR} programs)
  foreach(program IN LISTS programs)
    target_link_libraries(${program} PRIVATE ${options})
  endforeach()
endfunction()

function(cdrc_programs_below dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cdrc_programs_below(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# cdrc_add_gtest_folder(<dir> LIBS <libs...> [QT_MAIN] [PREFIX <name>]
#                       [LIBRARY_LEAKS ALL | <test file names...>])
# Builds one test program per *Test.cpp file in <dir>; helpers shared by the
# tests of that folder live in files not ending in Test.cpp and are compiled
# into each program. QT_MAIN gives the programs a QCoreApplication.
# LIBRARY_LEAKS names programs (or ALL of the folder's) that load libraries
# with one-time allocations the leak check must be told of (GLib, GStreamer,
# OpenSSL behind Qt's TLS): they link testsupport/leaks/LeakSuppressions.cpp.
function(cdrc_add_gtest_folder dir)
  cmake_parse_arguments(T "QT_MAIN" "PREFIX" "LIBS;LIBRARY_LEAKS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*Test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  list(FILTER helpers EXCLUDE REGEX "Test\\.cpp$")
  set(test_definitions
    CDRC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CDRC_TEST_DIR="${dir}"
    CDRC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The helpers are compiled once, into objects that every program of the
  # folder links (their headers are listed with each program).
  set(helper_sources ${helpers})
  list(FILTER helper_sources INCLUDE REGEX "\\.cpp$")
  list(FILTER helpers EXCLUDE REGEX "\\.cpp$")
  if(helper_sources)
    set(helper_objects ${T_PREFIX}test_helpers)
    add_library(${helper_objects} OBJECT ${helper_sources})
    target_link_libraries(${helper_objects} PRIVATE ${T_LIBS} cdrc_testsupport GTest::gtest GTest::gmock)
    target_compile_definitions(${helper_objects} PRIVATE ${test_definitions})
  endif()
  foreach(test_src IN LISTS tests)
    get_filename_component(name ${test_src} NAME_WE)
    set(target ${T_PREFIX}${name})
    add_executable(${target} ${test_src} ${helpers})
    target_link_libraries(${target} PRIVATE ${T_LIBS} cdrc_testsupport GTest::gtest GTest::gmock)
    if(helper_sources)
      target_link_libraries(${target} PRIVATE ${helper_objects})
    endif()
    if(T_QT_MAIN)
      target_link_libraries(${target} PRIVATE cdrc_testmain_qt)
    else()
      target_link_libraries(${target} PRIVATE cdrc_testmain)
    endif()
    target_compile_definitions(${target} PRIVATE ${test_definitions})
    # Listing the tests runs the program; under load a sanitizer build can
    # take far longer than CMake's default of 5 s for that. The time limit of
    # a test is as generous: opening encrypted databases derives keys, which
    # a loaded sanitizer build does slowly.
    # Only a leak-checking build has the checker these suppressions talk to.
    if(CDRC_SANITIZE AND (name IN_LIST T_LIBRARY_LEAKS OR "ALL" IN_LIST T_LIBRARY_LEAKS))
      target_link_libraries(${target} PRIVATE cdrc_leak_suppressions)
    endif()
    set(_GOOGLETEST_DISCOVER_TESTS_SCRIPT ${CDRC_GTEST_LISTING_SCRIPT})
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      TEST_PREFIX "${target}."
      PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE ${CDRC_TEST_SKIPPED_STATUS})
    # The tests are listed when CTest runs, and gtest_discover_tests passes on
    # no property that holds a list: a file that CTest reads after the list
    # gives each of them the suite's environment. It takes the names from the
    # add_test calls of the list, as the list's variable leaves out names with
    # square brackets (a parameter printed as "http://[::1]").
    set(environment_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
    file(CONFIGURE OUTPUT ${environment_file} CONTENT [=[
set(tests_file "@CMAKE_CURRENT_BINARY_DIR@/@target@[1]_tests.cmake")
if(EXISTS "${tests_file}")
  file(READ "${tests_file}" rest)
  string(FIND "${rest}" "add_test(" at)
  while(NOT at EQUAL -1)
    math(EXPR at "${at} + 9")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    if(NOT rest MATCHES "^[[](=*)[[]")
      message(FATAL_ERROR "${tests_file}: a test name that is not in brackets")
    endif()
    set(close "]${CMAKE_MATCH_1}]")
    string(LENGTH "${CMAKE_MATCH_0}" open_length)
    string(SUBSTRING "${rest}" ${open_length} -1 rest)
    string(FIND "${rest}" "${close}" end)
    string(SUBSTRING "${rest}" 0 ${end} test)
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "@CDRC_TEST_ENVIRONMENT@")
    string(FIND "${rest}" "add_test(" at)
  endwhile()
endif()
]=] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_file})
  endforeach()
endfunction()

# cdrc_add_shared_library(<name> DIRS <folders...> [EXCLUDE <files...>])
# A shared library of every source in the folders given, less the files named
# in EXCLUDE (full paths; sources another target builds). Returns in
# <name>_DEFINED whether the library was made (a folder set with no .c/.cpp
# yet makes none).
function(cdrc_add_shared_library name)
  cmake_parse_arguments(L "" "" "DIRS;EXCLUDE" ${ARGN})
  cdrc_collect_sources(sources ${L_DIRS})
  if(L_EXCLUDE)
    list(REMOVE_ITEM sources ${L_EXCLUDE})
  endif()
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.(c|cpp)$")
  if(compiled)
    add_library(${name} SHARED ${sources})
    set(${name}_DEFINED TRUE PARENT_SCOPE)
  else()
    message(STATUS "${name}: no sources yet")
    set(${name}_DEFINED FALSE PARENT_SCOPE)
  endif()
endfunction()

# cdrc_require_targets(<user> <targets...>)
# Stops the configuration when a library that <user> links is not built, so
# that a missing dependency is an error here instead of a link-time surprise.
function(cdrc_require_targets user)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "${user} needs ${t}, which is not built")
    endif()
  endforeach()
endfunction()

# cdrc_subfolders(<out> <dir> [EXCLUDE <names...>])
# The folders directly below <dir>, found again whenever one is added or
# removed (the build re-runs CMake then), so that a new folder needs no edit.
function(cdrc_subfolders out dir)
  cmake_parse_arguments(S "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  set(result)
  foreach(child IN LISTS children)
    get_filename_component(name ${child} NAME)
    if(IS_DIRECTORY ${child} AND NOT name IN_LIST S_EXCLUDE)
      list(APPEND result ${child})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
