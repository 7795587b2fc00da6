# Configures two small projects with the package helper: one whose listed packages are all in
# its tree, which must configure, and one listing a package that is not there, which must stop
# with the message that names it.
# Usage: cmake -DSARVO_SOURCE_DIR=<source tree> -DWORK_DIR=<scratch dir> -P packages_test.cmake

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/src/pkg/present")
file(WRITE "${WORK_DIR}/src/pkg/present/CMakeLists.txt" "set(SARVO_SEEN present PARENT_SCOPE)\n")

# Writes a project that adds the given packages and reports that it reached its end.
function(write_project dir packages)
  file(WRITE "${dir}/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(packages_test LANGUAGES NONE)\n"
    "include(\"${SARVO_SOURCE_DIR}/cmake/sarvo.cmake\")\n"
    "sarvo_add_packages(${packages})\n"
    "message(STATUS \"configured, saw \${SARVO_SEEN}\")\n")
endfunction()

function(configure name packages expect_ok expect_text)
  set(src "${WORK_DIR}/src-${name}")
  file(COPY "${WORK_DIR}/src/pkg" DESTINATION "${src}")
  write_project("${src}" "${packages}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${src}" -B "${WORK_DIR}/build-${name}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
  string(REGEX REPLACE "[ \t\r\n]+" " " all "${out} ${err}")
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: configure failed (${rc}): ${all}")
  endif()
  if(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: configure succeeded although a package is missing: ${all}")
  endif()
  string(FIND "${all}" "${expect_text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${name}: \"${expect_text}\" not in: ${all}")
  endif()
endfunction()

configure(all_there "pkg/present" TRUE "configured, saw present")
configure(one_missing "pkg/present pkg/missing" FALSE
  "package pkg/missing is listed but pkg/missing/CMakeLists.txt does not exist")
file(REMOVE_RECURSE "${WORK_DIR}")
