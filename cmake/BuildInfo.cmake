# Writes src/foundation/build_info.h into the build tree with the commit of the
# source tree (40 zeros outside a git checkout). Refreshed at every configure.
find_package(Git QUIET)
set(VORLIX_COMMIT_HASH "0000000000000000000000000000000000000000")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE git_head
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_result)
  if(git_result EQUAL 0 AND git_head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${git_head}" git_head_length)
    if(git_head_length EQUAL 40)
      set(VORLIX_COMMIT_HASH "${git_head}")
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/src/foundation/build_info.h
  CONTENT "#pragma once\n#define VORLIX_COMMIT_HASH \"${VORLIX_COMMIT_HASH}\"\n")
