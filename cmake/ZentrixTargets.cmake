# Build-wide flags and the helpers every area uses to declare its libraries, tests and benchmarks.

# Designated initializers that rely on default member values are idiomatic here, so the
# missing-initializer warning is noise.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(ZENTRIX_SANITIZE)
  # Every target of a sanitized build carries the instrumentation, so a fault in a library shows up
  # in the test that drives it. UBSan findings abort instead of scrolling past.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# zentrix_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
function(zentrix_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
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
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(_props)
  if(ARG_LABELS)
    set(_props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 ${_props})
endfunction()

# zentrix_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
function(zentrix_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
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
