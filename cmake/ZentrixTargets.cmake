# Build-wide flags and the helpers that declare the test programs, test libraries and benchmarks, batch the
# project's libraries and add the areas' directories.

# Designated initializers that rely on default member values are idiomatic here, so the
# missing-initializer warning is noise.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(ZENTRIX_SANITIZE)
  # Every target of a sanitized build but the ThreadSanitizer programs and copies (which trade it for
  # their own) carries the instrumentation, so a fault in a library shows up in the test that drives it.
  # UBSan findings abort instead of scrolling past.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The instrumented programs carry hundreds of thousands of absolute addresses (the sanitizers'
  # descriptions of every global and string); a position-independent program has the loader relocate
  # each at every start, a third of a test process's start-up. Linked at a fixed address, they are
  # resolved once, at link time. The checks are the same.
  add_link_options(-no-pie)
else()
  # The libraries are compiled position-independent but only ever linked into this build's own programs,
  # so nothing can interpose on a call between their functions: saying so lets the compiler inline and
  # call directly across a library's exported functions (the executor's callbacks, the GPU core's entries).
  add_compile_options(-fno-semantic-interposition)
endif()

# The CTest resource lock of every test process that brings a device up on the software GPU driver. The
# driver renders on the CPU: two such processes at once on a busy two-core machine slow each other's
# passes into seconds, so they never run side by side.
set(ZENTRIX_GPU_LOCK software_gpu)

# Window tests run under a virtual X server of their own: COMMAND "${ZENTRIX_XVFB_RUN}" WxHxD <program>.
# Empty when Xvfb is missing: the window tests registered by hand are then left out, and a WINDOW
# program's processes start without a server.
find_program(ZENTRIX_XVFB Xvfb)
if(ZENTRIX_XVFB)
  set(ZENTRIX_XVFB_RUN "${PROJECT_SOURCE_DIR}/tools/run-in-xvfb")
else()
  set(ZENTRIX_XVFB_RUN "")
endif()

# Guest programs a test or benchmark runs: GUEST_PROGRAMS <MACRO>=<guest target>... gives the target
# the definitions <MACRO>_EXE and <MACRO>_ELF (the built files' absolute paths, as string literals) and
# builds the guest programs first. The guest targets come from zentrix_add_guest_program.
function(_zentrix_use_guest_programs target)
  foreach(_pair IN LISTS ARGN)
    if(NOT _pair MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "${target}: GUEST_PROGRAMS entry '${_pair}' is not MACRO=target")
    endif()
    set(_macro "${CMAKE_MATCH_1}")
    set(_program "${CMAKE_MATCH_2}")
    zentrix_guest_program_path(${_program} _exe)
    get_target_property(_elf ${_program} ZENTRIX_GUEST_ELF)
    target_compile_definitions(${target} PRIVATE "${_macro}_EXE=\"${_exe}\"" "${_macro}_ELF=\"${_elf}\"")
    add_dependencies(${target} ${_program})
  endforeach()
endfunction()

# Registers a GoogleTest program with CTest once it links: its tests run in shards of at most
# ZENTRIX_TESTS_PER_SHARD tests, one process each (GoogleTest's own sharding), named <program> or
# <program>:<i>/<n>. A sanitized process costs about half a second to start and to scan for leaks at
# exit, more than most tests take, so a process per test would spend most of the suite's time there.
# A failing shard's output names the failed tests ("[  FAILED  ] Suite.Test"). To run some tests:
#   GTEST_FILTER='Suite.Test' ctest --preset test -R <program>    (GoogleTest reads the filter from the
#   environment; the shards without a match pass with no test run), or run the program itself from
#   build/test with --gtest_filter=Suite.Test.
# ISOLATED <patterns...> (GoogleTest filter patterns) names tests that need a process of their own; each
# is registered under its full name, and the shards leave it out. ENVIRONMENT <NAME=value...> is given
# to every process. RESOURCE_LOCK <name> keeps every process of the program from running beside another
# test that takes the same lock. WINDOW <WxHxD> runs every process under a virtual X server of its own
# (tools/run-in-xvfb, where Xvfb is installed) with the software GPU driver's lock: for programs whose
# runs bring the renderer up, which needs a display and a GPU driver even for a hidden window.
function(_zentrix_register_gtest target)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;WINDOW" "LABELS;ENVIRONMENT;ISOLATED" ${ARGN})
  set(_window_run "")
  if(ARG_WINDOW)
    set(ARG_RESOURCE_LOCK ${ZENTRIX_GPU_LOCK})
    set(_window_run "${ZENTRIX_XVFB_RUN}")
    # SDL's X11 driver asks for the session bus; with none named, the bus library would start one through
    # the X server and keep a block it never frees. A virtual X server has no session: the bus named is
    # one that is not there, so the processes and their children are judged on their own leaks.
    list(APPEND ARG_ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zentrix-test-session-bus")
  endif()
  set(_base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(_tests_file "${_base}_shards.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${_tests_file}"
    COMMAND "${CMAKE_COMMAND}"
      -D "TEST_TARGET=${target}"
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "CTEST_FILE=${_tests_file}"
      -D "TESTS_PER_SHARD=${ZENTRIX_TESTS_PER_SHARD}"
      -D "TEST_LABELS=${ARG_LABELS}"
      -D "TEST_ENVIRONMENT=${ARG_ENVIRONMENT}"
      -D "TEST_ISOLATED=${ARG_ISOLATED}"
      -D "TEST_RESOURCE_LOCK=${ARG_RESOURCE_LOCK}"
      -D "TEST_WINDOW_RUN=${_window_run}"
      -D "TEST_WINDOW_SCREEN=${ARG_WINDOW}"
      -D "DISCOVERY_TIMEOUT=120"
      -P "${PROJECT_SOURCE_DIR}/cmake/ZentrixTestShards.cmake"
    VERBATIM)
  file(WRITE "${_base}_include.cmake"
    "if(EXISTS \"${_tests_file}\")\n"
    "  include(\"${_tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_base}_include.cmake")
endfunction()

# zentrix_unity_test_program(<target>)
# Compiles a test program's files in batches of ZENTRIX_UNITY_BATCH when ZENTRIX_UNITY_TESTS is on
# (zentrix_add_gtest's programs; a program registered by hand may call it itself).
function(zentrix_unity_test_program target)
  if(ZENTRIX_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZENTRIX_UNITY_BATCH})
  endif()
endfunction()

# zentrix_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                   [GUEST_PROGRAMS <MACRO>=<guest target>...] [ISOLATED <GoogleTest filter patterns...>]
#                   [RESOURCE_LOCK <name>] [WINDOW <WxHxD>] [ENVIRONMENT <NAME=value...>])
# See _zentrix_register_gtest for how its tests are run and how to run one of them. A program that brings
# up a device on the software GPU driver takes RESOURCE_LOCK ${ZENTRIX_GPU_LOCK}, or WINDOW, which takes it.
function(zentrix_add_gtest name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;WINDOW" "SOURCES;LIBS;LABELS;GUEST_PROGRAMS;ISOLATED;ENVIRONMENT" ${ARGN})
  # Several people edit one working tree at once; outside CI a test whose sources are still being
  # written is skipped with a warning rather than breaking everyone's configure step.
  if(NOT DEFINED ENV{CI})
    foreach(_src IN LISTS ARG_SOURCES)
      if(NOT IS_ABSOLUTE "${_src}")
        set(_src "${CMAKE_CURRENT_SOURCE_DIR}/${_src}")
      endif()
      if(NOT EXISTS "${_src}")
        message(WARNING "${name}: ${_src} does not exist yet; test skipped")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Test sources are compiled without optimisation in the sanitized build: the code under test keeps
  # the build's optimisation level, and unoptimised assertion-heavy test code compiles in half the time.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  # Most of a test file's compile time goes to parsing the standard library, GoogleTest and the runtime's
  # headers, which every file of a test program shares; compiling the files in batches parses them once per
  # batch. A test file's file-local helpers therefore need names of their own within the program.
  zentrix_unity_test_program(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  _zentrix_use_guest_programs(${name} ${ARG_GUEST_PROGRAMS})
  _zentrix_register_gtest(${name} LABELS ${ARG_LABELS} ISOLATED ${ARG_ISOLATED}
    RESOURCE_LOCK ${ARG_RESOURCE_LOCK} WINDOW ${ARG_WINDOW} ENVIRONMENT ${ARG_ENVIRONMENT})
endfunction()

# zentrix_add_test_library(<name> [OBJECT|INTERFACE] [SOURCES <files...>] [LIBS <targets...>] [OPTIMIZED]
#                          [GUEST_PROGRAMS <MACRO>=<guest target>...])
# A library of the tests (helpers, doubles, reference models) under tests/: users include its headers by
# file name from the directory that declares it. Static unless OBJECT (every object always links) or
# INTERFACE (headers only). Compiled like test code, or with optimisation when OPTIMIZED (slow reference
# models the tests run many times).
function(zentrix_add_test_library name)
  cmake_parse_arguments(ARG "OBJECT;INTERFACE;OPTIMIZED" "" "SOURCES;LIBS;GUEST_PROGRAMS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} GTest::gtest)
  if(ARG_OPTIMIZED)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O2>)
  else()
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  endif()
  _zentrix_use_guest_programs(${name} ${ARG_GUEST_PROGRAMS})
endfunction()

# zentrix_use_thread_sanitizer(<target>)
# Turns a test program into a ThreadSanitizer one: the preset's AddressSanitizer and UndefinedBehavior-
# Sanitizer flags cannot share a process with it, so they are dropped from the target first. Its tests are
# registered like the other test programs (their names hold "tsan") and stop at the first report.
function(zentrix_use_thread_sanitizer target)
  foreach(_property IN ITEMS COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_options ${target} ${_property})
    if(_options)
      list(FILTER _options EXCLUDE REGEX "^-f(no-)?sanitize|^-no-pie$")
      set_target_properties(${target} PROPERTIES ${_property} "${_options}")
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=thread)
  # Such a program compiles the library sources it exercises itself: batched like the copies.
  if(ZENTRIX_UNITY_LIBS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZENTRIX_UNITY_COPY_BATCH})
  endif()
  # ThreadSanitizer refuses to start threads in a child forked from a threaded program, and a Game runs
  # helper threads: death tests re-execute the program instead of forking it.
  _zentrix_register_gtest(${target} ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1" "GTEST_DEATH_TEST_STYLE=threadsafe")
endfunction()

# zentrix_thread_sanitizer_copies(<target>...)
# For a test program under ThreadSanitizer that needs whole project libraries: makes <target>_tsan for each
# named static library, from the same sources, include directories, definitions and own options, compiled
# with ThreadSanitizer instead of the build's sanitizers. Name the libraries lowest first: a copy links the
# copies of the libraries named before it in place of the originals. Costs a second compile of those
# libraries (in batches of ZENTRIX_UNITY_COPY_BATCH files where the original is batched), so only the one
# program that needs it uses it.
function(zentrix_thread_sanitizer_copies)
  set(_copied)
  foreach(_target IN LISTS ARGN)
    set(_copy ${_target}_tsan)
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_dir ${_target} SOURCE_DIR)
    set(_absolute)
    foreach(_source IN LISTS _sources)
      cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY "${_dir}")
      list(APPEND _absolute "${_source}")
    endforeach()
    add_library(${_copy} STATIC EXCLUDE_FROM_ALL ${_absolute})
    # Generated sources (shader headers) come from the original's rules.
    add_dependencies(${_copy} ${_target})
    foreach(_property IN ITEMS INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_FEATURES COMPILE_OPTIONS
                               INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                               INTERFACE_COMPILE_FEATURES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
                               LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(_values ${_target} ${_property})
      if(NOT _values)
        set(_values "")
      endif()
      if(_property STREQUAL "COMPILE_OPTIONS")
        list(FILTER _values EXCLUDE REGEX "^-f(no-)?sanitize")
        # Unoptimised: a copy serves a few thread tests, and compiling it at -O0 costs a quarter less.
        list(APPEND _values -fsanitize=thread -fno-omit-frame-pointer $<$<CONFIG:Debug>:-O0>)
      endif()
      if(_property MATCHES "LINK_LIBRARIES$")
        set(_mapped)
        foreach(_item IN LISTS _values)
          foreach(_done IN LISTS _copied)
            if(_item STREQUAL _done)
              set(_item ${_done}_tsan)
            elseif(_item STREQUAL "$<LINK_ONLY:${_done}>")
              set(_item "$<LINK_ONLY:${_done}_tsan>")
            endif()
          endforeach()
          list(APPEND _mapped "${_item}")
        endforeach()
        set(_values "${_mapped}")
      endif()
      set_property(TARGET ${_copy} PROPERTY ${_property} "${_values}")
    endforeach()
    # A copy is compiled once per clean build and never edited, so it takes batches far larger than its
    # original's: the headers of a runtime file cost more than its code.
    get_target_property(_unity ${_target} UNITY_BUILD)
    if(_unity)
      set_target_properties(${_copy} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZENTRIX_UNITY_COPY_BATCH})
    endif()
    list(APPEND _copied ${_target})
  endforeach()
endfunction()

# zentrix_unity_libraries(<target>...)
# Compiles each named project library (those that exist) in batches of ZENTRIX_UNITY_LIB_BATCH files when
# ZENTRIX_UNITY_LIBS is on: most of a file's compile time goes to the headers it shares with its library's
# other files, and a batch parses them once. File-local helpers and constants therefore need names of their
# own within their library, and a class a file defines has no member of a file-local type (GCC takes a file
# that a batch includes for a header and warns).
function(zentrix_unity_libraries)
  if(NOT ZENTRIX_UNITY_LIBS)
    return()
  endif()
  foreach(_target IN LISTS ARGN)
    if(TARGET ${_target})
      set_target_properties(${_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZENTRIX_UNITY_LIB_BATCH})
    endif()
  endforeach()
endfunction()

# zentrix_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>] [GUEST_PROGRAMS <MACRO>=<guest target>...])
function(zentrix_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;GUEST_PROGRAMS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  _zentrix_use_guest_programs(${name} ${ARG_GUEST_PROGRAMS})
endfunction()

# Adds every directory below <dir> that holds a CMakeLists.txt and has no ancestor below <dir> holding
# one, so each area owns its own test or benchmark directory without editing a shared list. A directory
# with a CMakeLists.txt adds its own children.
function(zentrix_add_subdirectories_below dir)
  file(GLOB_RECURSE _lists RELATIVE "${dir}" CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  set(_dirs)
  foreach(_list IN LISTS _lists)
    get_filename_component(_sub "${_list}" DIRECTORY)
    list(APPEND _dirs "${_sub}")
  endforeach()
  list(SORT _dirs)
  foreach(_sub IN LISTS _dirs)
    set(_nested OFF)
    foreach(_other IN LISTS _dirs)
      string(FIND "${_sub}" "${_other}/" _at)
      if(_at EQUAL 0)
        set(_nested ON)
      endif()
    endforeach()
    if(NOT _nested)
      add_subdirectory("${dir}/${_sub}")
    endif()
  endforeach()
endfunction()
