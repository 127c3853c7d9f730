# The Windows half, cross-built with mingw-w64 (cmake/mingw-w64-x86_64.cmake) and
# tested under Wine: the platform layer, the parts of common/ that need no
# OpenSSL, and their tests. scripts/test-windows.sh drives it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
find_package(Threads REQUIRED)

# GoogleTest built from the Debian source package with the cross compiler.
set(DL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${DL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# RapidJSON is headers only: its own folder, never the host's whole /usr/include.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
if(NOT EXISTS ${_host_headers}/rapidjson)
  file(CREATE_LINK /usr/include/rapidjson ${_host_headers}/rapidjson SYMBOLIC)
endif()

add_library(dl_failure STATIC failure/failure.cpp)
target_include_directories(dl_failure PUBLIC ${CMAKE_SOURCE_DIR})
add_subdirectory(platform)
# common/ without digest.cpp, the one part that needs OpenSSL.
add_library(dl_common STATIC common/json.cpp common/json_reader.cpp common/sanitize.cpp common/time.cpp
            common/utf8.cpp)
target_include_directories(dl_common PUBLIC ${CMAKE_SOURCE_DIR})
target_include_directories(dl_common SYSTEM PRIVATE ${_host_headers})
target_link_libraries(dl_common PUBLIC dl_failure dl_platform)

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
