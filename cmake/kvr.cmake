# kvr_library(NAME SOURCES... [DEPS ...]) : one static library per room.
# kvr_test(NAME SOURCES... [DEPS ...] [LOCK name] [FIXTURE name] [TIMEOUT s]) : a GoogleTest
#   binary registered with CTest, one process per case (each 120 s at most unless TIMEOUT says).
include_guard(GLOBAL)

function(kvr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Whether a process here may have a network namespace of its own (as root, or in a
# user namespace of the caller's own ids): the test main() moves every run into one,
# so that ports and abstract socket names are each run's own. Checked once.
if(NOT DEFINED KVR_TEST_OWN_NETWORK)
  execute_process(COMMAND unshare --net true RESULT_VARIABLE direct OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND unshare --user --net true RESULT_VARIABLE in_user OUTPUT_QUIET ERROR_QUIET)
  if(direct EQUAL 0 OR in_user EQUAL 0)
    set(own_network ON)
  else()
    set(own_network OFF)
  endif()
  set(KVR_TEST_OWN_NETWORK ${own_network} CACHE BOOL
    "The tests run in network namespaces of their own (found at the first configure)")
endif()

# Every case runs in a process of its own (gtest_discover_tests), and the test main()
# (tests/support/test_main.cpp) gives each one a fresh scratch folder in the binary's
# ".scratch" folder and a network namespace of its own, so the cases of all binaries
# run side by side. LOCK names a resource that a binary's cases hold one at a time
# (for a test that needs the whole machine: say why where it is given). Where no
# namespace can be had, the runs share the machine's ports and abstract names (the
# server's instance locks, the management pipe), so they run one at a time under
# the lock "kvr_shared_network". FIXTURE names a CTest fixture the tests require.
# COST (a number) orders the start of the cases while CTest has no timings yet.
function(kvr_test name)
  cmake_parse_arguments(ARG "" "LOCK;FIXTURE;TIMEOUT;COST" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kvr_test_main GTest::gtest GTest::gmock)
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}.scratch)
  file(MAKE_DIRECTORY ${scratch})
  set(lock ${ARG_LOCK})
  if(NOT KVR_TEST_OWN_NETWORK)
    set(lock kvr_shared_network)  # holds every other lock's place too: all runs take it
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  if(lock)
    list(APPEND properties RESOURCE_LOCK ${lock})
  endif()
  if(ARG_FIXTURE)
    list(APPEND properties FIXTURES_REQUIRED "${ARG_FIXTURE}")
  endif()
  # COST: started before the cases of lower cost while CTest has no timings of its own
  # yet (a fresh build folder, as in CI), so that long cases do not start last.
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${scratch}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${properties})
endfunction()

# kvr_fuzzer(NAME SOURCES... [DEPS ...]) : a libFuzzer target, built with KVR_FUZZ.
function(kvr_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KVR_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
