# The two catalogues of the interface language (included by app/CMakeLists.txt).
#
# qml_zh_cn.ts (QML texts and the shell objects' texts, context = document or
# class name) and notification_zh_cn.ts (context "Notification", keyed by the
# core's notification templates) are kept here by hand. Every build copies
# them to the build folder, runs lupdate over the current sources on the copy
# (so a new text shows up there as unfinished and a removed one disappears),
# compiles the copy with lrelease and puts the result into the resources under
# ":/translations/". The catalogue test reads the build copies.
#
# `cmake --build <dir> --target update_translations` writes new texts into the
# catalogues here, to be translated.

find_program(CINDREL_LUPDATE NAMES lupdate
  HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" /usr/lib/qt6/bin NO_CACHE REQUIRED)
find_program(CINDREL_LRELEASE NAMES lrelease
  HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" /usr/lib/qt6/bin NO_CACHE REQUIRED)

set(CINDREL_TS_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/translations)
set(CINDREL_TS_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/translations)
file(MAKE_DIRECTORY ${CINDREL_TS_BUILD_DIR})
if(CDRC_BUILD_TESTS)
  # Where the catalogue test finds the build's catalogues (targets made after this point).
  add_compile_definitions(CINDREL_TS_BUILD_DIR="${CINDREL_TS_BUILD_DIR}")
endif()

# Texts of the interface catalogue: QML documents and scripts, shell, bridge
# and start-up classes.
file(GLOB_RECURSE CINDREL_INTERFACE_TEXT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/qml/*.qml ${CMAKE_CURRENT_SOURCE_DIR}/qml/*.js
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/*.h ${CMAKE_CURRENT_SOURCE_DIR}/shell/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/*.h ${CMAKE_CURRENT_SOURCE_DIR}/bridge/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/startup/*.h ${CMAKE_CURRENT_SOURCE_DIR}/startup/*.cpp)

# Keys of the notification catalogue, written from the core's code table.
add_executable(cindrel-notification-sources ${CINDREL_TS_SOURCE_DIR}/NotificationCatalogueSources.cpp)
target_link_libraries(cindrel-notification-sources PRIVATE cdrc_common)
set(CINDREL_NOTIFICATION_KEYS ${CINDREL_TS_BUILD_DIR}/NotificationKeys.cpp)
add_custom_command(OUTPUT ${CINDREL_NOTIFICATION_KEYS}
  COMMAND cindrel-notification-sources ${CINDREL_NOTIFICATION_KEYS}
  DEPENDS cindrel-notification-sources
  COMMENT "Listing the notification catalogue's keys")

set(CINDREL_QM_FILES)
set(CINDREL_UPDATE_COMMANDS)
foreach(catalogue qml notification)
  if(catalogue STREQUAL "qml")
    set(text_sources ${CINDREL_INTERFACE_TEXT_SOURCES})
  else()
    set(text_sources ${CINDREL_NOTIFICATION_KEYS})
  endif()
  set(kept ${CINDREL_TS_SOURCE_DIR}/${catalogue}_zh_cn.ts)
  set(copy ${CINDREL_TS_BUILD_DIR}/${catalogue}_zh_cn.ts)
  set(qm ${CINDREL_TS_BUILD_DIR}/${catalogue}_zh_cn.qm)
  add_custom_command(OUTPUT ${copy} ${qm}
    COMMAND ${CMAKE_COMMAND} -E copy ${kept} ${copy}
    COMMAND ${CINDREL_LUPDATE} -silent -I ${CMAKE_CURRENT_SOURCE_DIR} -locations none -no-obsolete -source-language en -target-language zh_CN
            ${text_sources} -ts ${copy}
    COMMAND ${CINDREL_LRELEASE} -silent -nounfinished ${copy} -qm ${qm}
    DEPENDS ${kept} ${text_sources}
    COMMENT "Updating and compiling the ${catalogue}_zh_cn catalogue")
  list(APPEND CINDREL_QM_FILES ${qm})
  list(APPEND CINDREL_UPDATE_COMMANDS
    COMMAND ${CINDREL_LUPDATE} -I ${CMAKE_CURRENT_SOURCE_DIR} -locations none -no-obsolete -source-language en -target-language zh_CN
            ${text_sources} -ts ${kept})
endforeach()

add_custom_target(update_translations ${CINDREL_UPDATE_COMMANDS}
  DEPENDS ${CINDREL_NOTIFICATION_KEYS}
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  COMMENT "Writing new interface and notification texts into app/translations")

set_source_files_properties(${CINDREL_QM_FILES} PROPERTIES GENERATED TRUE)
qt_add_resources(cdrc_app cindrel_translations
  PREFIX /translations
  BASE ${CINDREL_TS_BUILD_DIR}
  FILES ${CINDREL_QM_FILES})
