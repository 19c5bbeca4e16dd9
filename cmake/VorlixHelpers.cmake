# vorlix_library(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [RECURSE])
#
# One static library per folder. Sources are the folder's *.cpp files except
# *_test.cpp, *_benchmark.cpp and *_fuzz.cpp (RECURSE takes sub-folders too);
# extra SOURCES (generated files) may be added. The folder's tests go into one
# GoogleTest program <target>_tests, registered with CTest test by test; its
# benchmarks into <target>_benchmarks; with VORLIX_FUZZ each *_fuzz.cpp becomes
# a libFuzzer program of its own.
function(vorlix_library target)
  cmake_parse_arguments(ARG "RECURSE" "" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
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
  if(testsupport_sources)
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
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 120)
  endif()

  if(VORLIX_BENCHMARKS AND bench_sources)
    add_executable(${target}_benchmarks ${bench_sources})
    target_link_libraries(${target}_benchmarks PRIVATE ${target} ${support} ${ARG_TEST_DEPS} benchmark::benchmark_main)
  endif()

  if(VORLIX_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(name ${src} NAME_WE)
      add_executable(${name} ${src})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${name} PRIVATE ${target})
    endforeach()
  endif()
endfunction()
