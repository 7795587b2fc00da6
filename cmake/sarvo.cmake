# Helpers that give every package the same warnings, sanitizers and test wiring.

set(SARVO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(SARVO_WERROR)
  list(APPEND SARVO_WARNINGS -Werror)
endif()

if(SARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzzing builds instrument every library for coverage; the fuzz targets add libFuzzer's main.
if(SARVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# sarvo_library(<target> SOURCES ... [DEPS ...])
# A static library of one package; its directory's parent tree is the include root.
function(sarvo_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY SARVO_LIBRARIES ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${SARVO_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# What every test runs with. The resource throttle pauses before each file and archive member
# while the host's memory or processors are more than 75 % busy; beside other builds and tests
# that made a test's run depend on the machine's load, so tests run with it off. (The
# throttle's own tests clear it and give it readings of their own.)
set(SARVO_TEST_ENVIRONMENT "ENABLE_PERFORMANCE_FIRST=1")

# sarvo_test_environment(<test>...)
# Gives tests SARVO_TEST_ENVIRONMENT; every add_test of the project calls it (the
# test_environment test checks that none is left out).
function(sarvo_test_environment)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${SARVO_TEST_ENVIRONMENT})
endfunction()

# sarvo_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary registered with ctest. Tests find the shared corpus through
# SARVO_SHARED_DIR and their own fixtures through SARVO_SOURCE_DIR.
function(sarvo_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${SARVO_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    SARVO_SHARED_DIR="${SARVO_SHARED_DIR}" SARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    SARVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 600)
  sarvo_test_environment(${target})
  if(ARG_LABELS)
    set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# sarvo_benchmark(<target> SOURCES ... [DEPS ...])
# A Google Benchmark program; built, never run by ctest.
function(sarvo_benchmark target)
  if(NOT SARVO_BENCHMARKS)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${SARVO_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    SARVO_SHARED_DIR="${SARVO_SHARED_DIR}" SARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# sarvo_add_packages(<dir>...)
# Adds the package directories in the order given. A listed package that is not in the tree
# stops the configure, so that its targets and tests are never left out unseen. A macro, so
# that the packages see the caller's variables as add_subdirectory alone would give them.
macro(sarvo_add_packages)
  foreach(sarvo_pkg ${ARGN})
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${sarvo_pkg}/CMakeLists.txt")
      message(FATAL_ERROR
        "package ${sarvo_pkg} is listed but ${sarvo_pkg}/CMakeLists.txt does not exist")
    endif()
    add_subdirectory(${sarvo_pkg})
  endforeach()
endmacro()
