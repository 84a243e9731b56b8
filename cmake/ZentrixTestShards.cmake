# Run after a test program links (cmake -P): lists its tests and writes the CTest file that registers
# them as a few shards, each one process that runs its share of the tests through GoogleTest's own
# sharding (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX), and each isolated test as a process of its own. A
# sanitized process costs about half a second to start and to check for leaks at exit, more than most
# tests take, so one process per test spent most of the suite's time starting processes.
#
# Inputs (-D): TEST_TARGET, TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE, TESTS_PER_SHARD,
#              TEST_LABELS, TEST_ENVIRONMENT, TEST_ISOLATED (GoogleTest filter patterns, ';'-separated),
#              TEST_RESOURCE_LOCK, TEST_WINDOW_RUN and TEST_WINDOW_SCREEN (the virtual X server's runner and
#              its screen, which every process is started under; none when empty), DISCOVERY_TIMEOUT.
cmake_minimum_required(VERSION 3.25)

foreach(_input IN ITEMS TEST_TARGET TEST_EXECUTABLE TEST_WORKING_DIR CTEST_FILE TESTS_PER_SHARD)
  if(NOT DEFINED ${_input} OR "${${_input}}" STREQUAL "")
    message(FATAL_ERROR "ZentrixTestShards: ${_input} is not set")
  endif()
endforeach()
if(NOT DISCOVERY_TIMEOUT)
  set(DISCOVERY_TIMEOUT 120)
endif()

# Listing the tests checks nothing, so it skips the leak scan at exit; the shards keep it.
if(DEFINED ENV{ASAN_OPTIONS} AND NOT "$ENV{ASAN_OPTIONS}" STREQUAL "")
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
else()
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
# A developer's filter must not shrink the list the shards are sized from.
unset(ENV{GTEST_FILTER})
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE _output
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${TEST_TARGET}: listing its tests failed (${_result}):\n${_output}\n${_errors}")
endif()

# The listing is "Suite." lines followed by "  Test" lines; typed and parameterised ones carry a
# "  # ..." comment. Names never hold ';', '[' or ']'; a comment may, so its ';' is dropped first and
# the output splits into a CMake list at its line ends (an unbalanced bracket in a comment would still
# join lines).
string(REPLACE ";" "" _output "${_output}")
string(REPLACE "\n" ";" _lines "${_output}")
set(_suite "")
set(_tests)
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE " +#.*$" "" _line "${_line}")
  if(_line MATCHES "^  +([^ ]+)$")
    set(_test "${CMAKE_MATCH_1}")
    if(_suite STREQUAL "" OR _suite MATCHES "(^|/)DISABLED_" OR _test MATCHES "^DISABLED_")
      continue()
    endif()
    list(APPEND _tests "${_suite}.${_test}")
  elseif(_line MATCHES "^([^ ]+)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Tests that need a process of their own: each is registered under its own name and left out of the
# shards.
set(_isolated)
set(_regexes)
foreach(_pattern IN LISTS TEST_ISOLATED)
  string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" _regex "${_pattern}")
  string(REPLACE "*" ".*" _regex "${_regex}")
  string(REPLACE "?" "." _regex "${_regex}")
  list(APPEND _regexes "${_regex}")
endforeach()
set(_isolated_regex "")
if(_regexes)
  list(JOIN _regexes "|" _isolated_regex)
  set(_isolated_regex "^(${_isolated_regex})$")
endif()
set(_sharded)
foreach(_test IN LISTS _tests)
  if(NOT _isolated_regex STREQUAL "" AND _test MATCHES "${_isolated_regex}")
    list(APPEND _isolated "${_test}")
  else()
    list(APPEND _sharded "${_test}")
  endif()
endforeach()
list(LENGTH _sharded _count)
list(LENGTH _isolated _isolated_count)
if(_isolated_count GREATER 0 AND _count GREATER 0)
  string(REPLACE ";" ":" _exclude "${TEST_ISOLATED}")
else()
  set(_exclude "")
endif()

# The command that starts a process: the program, or the program under its virtual X server.
set(_command "[==[${TEST_EXECUTABLE}]==]")
if(TEST_WINDOW_RUN AND TEST_WINDOW_SCREEN)
  set(_command "[==[${TEST_WINDOW_RUN}]==] [==[${TEST_WINDOW_SCREEN}]==] ${_command}")
endif()

set(_properties WORKING_DIRECTORY "[==[${TEST_WORKING_DIR}]==]")
if(TEST_LABELS)
  list(APPEND _properties LABELS "[==[${TEST_LABELS}]==]")
endif()
if(TEST_RESOURCE_LOCK)
  list(APPEND _properties RESOURCE_LOCK "[==[${TEST_RESOURCE_LOCK}]==]")
endif()

set(_script "# Written by ZentrixTestShards.cmake after ${TEST_TARGET} linked: ${_count} tests in shards")
if(_isolated_count GREATER 0)
  string(APPEND _script ", ${_isolated_count} alone")
endif()
string(APPEND _script ".\n")
if(NOT _exclude STREQUAL "")
  # The shards leave the isolated tests out; a developer's GTEST_FILTER still narrows them.
  string(APPEND _script
    "if(DEFINED ENV{GTEST_FILTER} AND NOT \"\$ENV{GTEST_FILTER}\" STREQUAL \"\")\n"
    "  if(\"\$ENV{GTEST_FILTER}\" MATCHES \"-\")\n"
    "    set(_zentrix_filter \"\$ENV{GTEST_FILTER}:${_exclude}\")\n"
    "  else()\n"
    "    set(_zentrix_filter \"\$ENV{GTEST_FILTER}-${_exclude}\")\n"
    "  endif()\n"
    "else()\n"
    "  set(_zentrix_filter \"-${_exclude}\")\n"
    "endif()\n")
  set(_filter_argument " \"--gtest_filter=\${_zentrix_filter}\"")
else()
  set(_filter_argument "")
endif()

if(_count GREATER 0)
  math(EXPR _shards "(${_count} + ${TESTS_PER_SHARD} - 1) / ${TESTS_PER_SHARD}")
  math(EXPR _last "${_shards} - 1")
  foreach(_index RANGE ${_last})
    if(_shards EQUAL 1)
      set(_name "${TEST_TARGET}")
      set(_environment ${TEST_ENVIRONMENT})
    else()
      math(EXPR _number "${_index} + 1")
      set(_name "${TEST_TARGET}:${_number}/${_shards}")
      set(_environment ${TEST_ENVIRONMENT} "GTEST_TOTAL_SHARDS=${_shards}" "GTEST_SHARD_INDEX=${_index}")
    endif()
    string(APPEND _script "add_test([==[${_name}]==] ${_command}${_filter_argument})\n")
    set(_shard_properties ${_properties})
    if(_environment)
      list(APPEND _shard_properties ENVIRONMENT "[==[${_environment}]==]")
    endif()
    list(JOIN _shard_properties " " _shard_properties)
    string(APPEND _script "set_tests_properties([==[${_name}]==] PROPERTIES ${_shard_properties})\n")
  endforeach()
endif()

foreach(_test IN LISTS _isolated)
  string(APPEND _script
    "add_test([==[${_test}]==] ${_command} [==[--gtest_filter=${_test}]==])\n")
  set(_test_properties ${_properties})
  if(TEST_ENVIRONMENT)
    list(APPEND _test_properties ENVIRONMENT "[==[${TEST_ENVIRONMENT}]==]")
  endif()
  list(JOIN _test_properties " " _test_properties)
  string(APPEND _script "set_tests_properties([==[${_test}]==] PROPERTIES ${_test_properties})\n")
endforeach()

file(WRITE "${CTEST_FILE}" "${_script}")
