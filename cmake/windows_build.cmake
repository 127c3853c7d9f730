# The Windows build, cross-built with mingw-w64 (cmake/mingw-w64-x86_64.cmake)
# and tested under Wine: every program of the system (the window aside) and
# the test doubles that play and replay a Showdown, on Windows' own crypto
# (CNG), HTTPS (WinHTTP) and SQLite compiled in. scripts/test-windows.sh
# drives it; scripts/windows-sources.sh fetches the two sources Debian has no
# mingw build of (SQLite, Boost.Program_options) into DL_WINDOWS_SOURCES.
set(DL_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(DL_REPLAY_RUNNER_DIR ${CMAKE_BINARY_DIR}/duskledger-client-exporter)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${DL_BIN_DIR})
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Windows 8 and later: the APIs of CNG, WinHTTP and the job objects used here.
add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602 UNICODE _UNICODE)
enable_language(C RC)
find_package(Threads REQUIRED)

set(DL_WINDOWS_SOURCES ${CMAKE_BINARY_DIR}/debian-sources CACHE PATH
    "Where scripts/windows-sources.sh left SQLite's amalgamation and Boost.Program_options' sources")
if(NOT EXISTS ${DL_WINDOWS_SOURCES}/sources.stamp)
  message(FATAL_ERROR "Run scripts/windows-sources.sh ${DL_WINDOWS_SOURCES} first")
endif()

# The strict warnings of the production code, errors as on Linux.
add_library(dl_strict_warnings INTERFACE)
target_compile_options(dl_strict_warnings INTERFACE
  -Wshadow -Wconversion -Wsign-conversion -Wpedantic -Werror)

# SQLite, the same release as Debian's libsqlite3, with the options of
# Debian's build that change what the journal sees: thread-safe, URI file
# names, secure delete, the page size limit of Debian's patch, LIKE that does
# not match blobs. Full-text search, R-trees, sessions and extension loading
# are left out: nothing here uses them.
add_library(dl_sqlite3 STATIC ${DL_WINDOWS_SOURCES}/sqlite/sqlite3.c)
target_include_directories(dl_sqlite3 SYSTEM PUBLIC ${DL_WINDOWS_SOURCES}/sqlite)
target_compile_definitions(dl_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_USE_URI=1 SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_OMIT_LOAD_EXTENSION SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_STMTVTAB)
target_compile_options(dl_sqlite3 PRIVATE -O2 -fno-strict-aliasing -w)
add_library(SQLite::SQLite3 ALIAS dl_sqlite3)

# Host headers that are the same on every system, each in a folder of its
# own (never the host's whole /usr/include): RapidJSON and Boost (the version
# of Debian's libboost-program-options-dev, whose sources are compiled here).
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_dir rapidjson boost)
  if(NOT EXISTS ${_host_headers}/${_dir})
    file(CREATE_LINK /usr/include/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
  endif()
endforeach()
add_library(RapidJSON::RapidJSON INTERFACE IMPORTED)
set_target_properties(RapidJSON::RapidJSON PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_headers})

file(GLOB _po_srcs ${DL_WINDOWS_SOURCES}/boost/libs/program_options/src/*.cpp)
list(FILTER _po_srcs EXCLUDE REGEX "winmain\\.cpp$")
add_library(dl_boost_program_options STATIC ${_po_srcs})
target_include_directories(dl_boost_program_options SYSTEM PUBLIC ${_host_headers})
target_compile_definitions(dl_boost_program_options PUBLIC BOOST_ALL_NO_LIB)
target_compile_options(dl_boost_program_options PRIVATE -w)
add_library(Boost::program_options ALIAS dl_boost_program_options)

# GoogleTest built from the Debian source package with the cross compiler.
set(DL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${DL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

configure_file(resources/recorder-version.json ${DL_BIN_DIR}/recorder-version.json COPYONLY)
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/update-manifest.json)
  configure_file(resources/update-manifest.json ${DL_BIN_DIR}/update-manifest.json COPYONLY)
endif()

# The window needs Qt for Windows, built once outside the checkout by
# scripts/build-qt-windows.sh (its --path names the prefix). Without it the
# Windows build has every program but the window: a plain start says so.
set(DL_QT_WINDOWS "" CACHE PATH "Qt 6 for Windows (scripts/build-qt-windows.sh --path); empty: no window")
if(DL_QT_WINDOWS)
  if(NOT EXISTS ${DL_QT_WINDOWS}/lib/cmake/Qt6/Qt6Config.cmake)
    message(FATAL_ERROR "DL_QT_WINDOWS=${DL_QT_WINDOWS} holds no Qt 6 (scripts/build-qt-windows.sh)")
  endif()
  # Qt's target files lie outside the tool chain's root; its moc, rcc and uic
  # are the Linux build's (Debian's qt6-base-dev-tools, the same release).
  list(APPEND CMAKE_FIND_ROOT_PATH ${DL_QT_WINDOWS})
  list(APPEND CMAKE_PREFIX_PATH ${DL_QT_WINDOWS})
  set(QT_HOST_PATH /usr CACHE PATH "")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  message(STATUS "The window is in this build: Qt ${Qt6_VERSION} from ${DL_QT_WINDOWS}")
  # The Qt libraries and plugins beside the programs, where Windows and Qt
  # look for them (the installer ships the same files).
  file(COPY ${DL_QT_WINDOWS}/bin/Qt6Core.dll ${DL_QT_WINDOWS}/bin/Qt6Gui.dll
            ${DL_QT_WINDOWS}/bin/Qt6Widgets.dll ${DL_QT_WINDOWS}/bin/Qt6Test.dll DESTINATION ${DL_BIN_DIR})
  file(COPY ${DL_QT_WINDOWS}/plugins/platforms/qwindows.dll ${DL_QT_WINDOWS}/plugins/platforms/qoffscreen.dll
       DESTINATION ${DL_BIN_DIR}/platforms)
  file(GLOB _dl_qt_styles ${DL_QT_WINDOWS}/plugins/styles/*.dll)
  if(_dl_qt_styles)
    file(COPY ${_dl_qt_styles} DESTINATION ${DL_BIN_DIR}/styles)
  endif()
else()
  message(STATUS "The window is not in this build: no Qt for Windows (DL_QT_WINDOWS)")
endif()

function(dl_module name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Every program of the system and the two test doubles that play and replay
# a Showdown (game_sim, the replay runner). The loopback web service stays a
# Linux program: Windows programs reach it over HTTPS like any server.
foreach(dir failure platform common journal http archive capture replay update_check recorder
            migration private_sync export_showdown_archive migrate_showdown_v2
            tools/replay_runner tools/game_sim tools/sync_connect tools/trust_test_authority desktop_app)
  add_subdirectory(${dir})
endforeach()
foreach(target dl_failure dl_platform dl_common dl_journal dl_http dl_capture dl_replay
               dl_update_check dl_archive dl_recorder dl_migration dl_private_sync
               export-showdown-archive migrate-showdown-v2 dl_desktop duskledger-recorder
               dl_window_logic dl_desktop_window)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE dl_strict_warnings)
  endif()
endforeach()

enable_testing()
# One CTest test per test program: each start of Wine costs time.
function(dl_test_folder name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
add_subdirectory(tests/platform)
if(DL_QT_WINDOWS)
  # The window's widget tests, the same sources as on Linux, on Qt's offscreen
  # platform under Wine: those that need neither the loopback web service (a
  # Linux program), nor programs started by the test itself (the POSIX half
  # of the test support), nor the accessibility bus.
  add_library(dl_test_support STATIC tests/support/test_support.cpp)
  target_include_directories(dl_test_support PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(dl_test_support PUBLIC dl_recorder GTest::gtest)
  add_executable(desktop_window_tests
    tests/desktop_window/window_tests_main.cpp tests/desktop_window/window_fixture.cpp
    tests/desktop_window/journal_views_test.cpp tests/desktop_window/showdown_list_test.cpp
    tests/desktop_window/status_texts_test.cpp)
  set_target_properties(desktop_window_tests PROPERTIES AUTOMOC ON)
  target_link_libraries(desktop_window_tests PRIVATE dl_desktop_window dl_test_support dl_game_sim
                        Qt6::Test GTest::gtest)
  add_test(NAME desktop_window_tests COMMAND desktop_window_tests)
  set_tests_properties(desktop_window_tests PROPERTIES TIMEOUT 600)
endif()
