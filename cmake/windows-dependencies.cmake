# What the Windows cross build takes from the Debian packages of the build machine.

# CLI11 is header-only: its folder is made visible on its own, never the rest of /usr/include.
if(EXISTS /usr/include/CLI/CLI.hpp AND NOT TARGET CLI11::CLI11)
  set(cli11_include ${CMAKE_BINARY_DIR}/cross-include)
  file(MAKE_DIRECTORY ${cli11_include})
  file(CREATE_LINK /usr/include/CLI ${cli11_include}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${cli11_include})
  set(CLI11_FOUND TRUE)
endif()

# GoogleTest from Debian's googletest sources, compiled with the cross compiler.
if(CQ_TESTS AND EXISTS /usr/src/googletest/CMakeLists.txt AND NOT TARGET GTest::gtest_main)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  # The tests' find_package(GTest) then finds these targets through an empty package file.
  file(WRITE ${CMAKE_BINARY_DIR}/gtest-package/GTestConfig.cmake
       "# GoogleTest is built in this tree (windows-dependencies.cmake).\n")
  set(GTest_DIR ${CMAKE_BINARY_DIR}/gtest-package CACHE PATH "" FORCE)
endif()

# Test discovery runs the test programs; under Wine that waits until ctest runs, not the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
