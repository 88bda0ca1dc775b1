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

# The headers that nearly every test program includes (GoogleTest, Qt's core,
# network and test classes, the standard library's most used), precompiled
# once per test folder with CDRC_FULL_BUILD_SPEEDUPS.
set(CDRC_TEST_PRECOMPILED_HEADERS
  <gmock/gmock.h> <gtest/gtest.h>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QElapsedTimer> <QEventLoop> <QFile>
  <QFileInfo> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue> <QObject> <QPointer>
  <QRegularExpression> <QSignalSpy> <QString> <QStringList> <QTemporaryDir> <QThread> <QTimer>
  <QUrl> <QVariant> <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <thread> <utility> <vector>)

# cdrc_add_gtest_folder(<dir> LIBS <libs...> [QT_MAIN] [PREFIX <name>]
#                       [NO_LEAK_CHECK <test file names...>]
#                       [LIBRARY_LEAKS ALL | <test file names...>])
# Builds one test program per *Test.cpp file in <dir>; helpers shared by the
# tests of that folder live in files not ending in Test.cpp and are compiled
# into each program. QT_MAIN gives the programs a QCoreApplication.
# NO_LEAK_CHECK names programs (by file name without extension) that run
# without the leak check at exit, for libraries whose threads can still be
# ending when the process does.
# LIBRARY_LEAKS names programs (or ALL of the folder's) that load libraries
# with one-time allocations the leak check must be told of (GLib, GStreamer,
# OpenSSL behind Qt's TLS): they link testsupport/leaks/LeakSuppressions.cpp.
function(cdrc_add_gtest_folder dir)
  cmake_parse_arguments(T "QT_MAIN" "PREFIX" "LIBS;NO_LEAK_CHECK;LIBRARY_LEAKS" ${ARGN})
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
  # With CDRC_FULL_BUILD_SPEEDUPS the folder's programs share one precompiled
  # header, made by the first of them.
  set(precompiled_by "")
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
      target_link_libraries(${target} PRIVATE GTest::gtest_main)
    endif()
    target_compile_definitions(${target} PRIVATE ${test_definitions})
    if(CDRC_FULL_BUILD_SPEEDUPS)
      if(precompiled_by)
        target_precompile_headers(${target} REUSE_FROM ${precompiled_by})
      else()
        target_precompile_headers(${target} PRIVATE ${CDRC_TEST_PRECOMPILED_HEADERS})
        set(precompiled_by ${target})
      endif()
    endif()
    # Listing the tests runs the program; under load a sanitizer build can
    # take far longer than CMake's default of 5 s for that. The time limit of
    # a test is as generous: opening encrypted databases derives keys, which
    # a loaded sanitizer build does slowly.
    set(env_change "")
    if(name IN_LIST T_NO_LEAK_CHECK)
      # Options given later win, so this overrides the run's own setting.
      set(env_change ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
    endif()
    # Only a leak-checking build has the checker these suppressions talk to.
    if(CDRC_SANITIZE AND (name IN_LIST T_LIBRARY_LEAKS OR "ALL" IN_LIST T_LIBRARY_LEAKS))
      target_link_libraries(${target} PRIVATE cdrc_leak_suppressions)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      TEST_PREFIX "${target}."
      PROPERTIES TIMEOUT 900 ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${env_change})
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
