# vorlix_library(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                [CAPNP_TESTS <gtest filter>] [RECURSE])
#
# One static library per folder. Sources are the folder's *.cpp files except
# *_test.cpp, *_benchmark.cpp and *_fuzz.cpp (RECURSE takes sub-folders too);
# extra SOURCES (generated files) may be added. The folder's tests go into one
# GoogleTest program <target>_tests, registered with CTest test by test; its
# benchmarks into <target>_benchmarks; with VORLIX_FUZZ each *_fuzz.cpp becomes
# a libFuzzer program of its own, whose seed corpus is testdata/<name>_corpus
# beside it and whose libFuzzer flags (max_len at least) are in
# testdata/<name>.options (see scripts/run-fuzzer). The testsupport/ sources become
# <target>_testsupport when anything uses them (VORLIX_TEST_SUPPORT: tests,
# benchmarks or fuzzing).
#
# CAPNP_TESTS names (as a GoogleTest filter, patterns joined by ":") the tests that
# run Cap'n Proto's event loop or RPC across threads; they get the CTest label
# "capnp". Debian's Cap'n Proto runtime is not built for ThreadSanitizer and its
# mutex waits on futexes directly, so ThreadSanitizer cannot see that runtime's
# synchronisation and reports races in them that do not exist: make test-tsan
# leaves that label out.
function(vorlix_library target)
  cmake_parse_arguments(ARG "RECURSE" "CAPNP_TESTS" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(ARG_RECURSE)
    set(glob GLOB_RECURSE)
  else()
    set(glob GLOB)
  endif()
  file(${glob} all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_benchmark\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "/testsupport/")
      list(APPEND testsupport_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  add_library(${target} STATIC ${lib_sources} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  set(support "")
  if(testsupport_sources AND VORLIX_TEST_SUPPORT)
    add_library(${target}_testsupport STATIC ${testsupport_sources})
    target_link_libraries(${target}_testsupport PUBLIC ${target} ${ARG_TEST_DEPS} GTest::gtest)
    set(support ${target}_testsupport)
  endif()

  if(BUILD_TESTING AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${support} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
      VORLIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORLIX_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VORLIX_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    # The user's folders of the tests (module folders, settings) lie in the build tree.
    set(environment ENVIRONMENT_MODIFICATION "HOME=set:${VORLIX_TEST_HOME}")
    if(VORLIX_TSAN)
      list(APPEND environment ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.txt")
    endif()
    if(ARG_CAPNP_TESTS)
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "${ARG_CAPNP_TESTS}"
        PROPERTIES LABELS capnp ${environment})
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "-${ARG_CAPNP_TESTS}"
        PROPERTIES ${environment})
    else()
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 120 PROPERTIES ${environment})
    endif()
  endif()

  if(VORLIX_BENCHMARKS AND bench_sources)
    add_executable(${target}_benchmarks ${bench_sources})
    target_link_libraries(${target}_benchmarks PRIVATE ${target} ${support} ${ARG_TEST_DEPS} benchmark::benchmark_main)
  endif()

  if(VORLIX_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(name ${src} NAME_WE)
      get_filename_component(src_dir ${src} DIRECTORY)
      set(seeds ${src_dir}/testdata/${name}_corpus)
      if(NOT IS_DIRECTORY ${seeds})
        message(FATAL_ERROR "The fuzz entry point ${src} has no seed corpus: add inputs from its tests to ${seeds}")
      endif()
      if(NOT EXISTS ${src_dir}/testdata/${name}.options)
        message(FATAL_ERROR "The fuzz entry point ${src} has no ${src_dir}/testdata/${name}.options: "
                            "give the longest input it reads there (max_len=<bytes>)")
      endif()
      add_executable(${name} ${src})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name} PRIVATE ${target})
      # make fuzz: a short run from the seed corpus (FUZZ_SECONDS); a finding fails it.
      add_test(NAME fuzz.${name}
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${name}> ${seeds} ${PROJECT_BINARY_DIR}/fuzz/${name})
      set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz ENVIRONMENT "HOME=${VORLIX_TEST_HOME}")
    endforeach()
  endif()
endfunction()
