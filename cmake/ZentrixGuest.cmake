# Guest programs for the tests: MIPS R3000 C or assembly compiled with Debian's mipsel cross compiler,
# linked at 0x80010000 with tests/guest/psx.ld and the start-up routine tests/guest/crt0.S, and packed
# into a PS-X EXE by the project's own packer (tools/psxexe).
#
# zentrix_add_guest_program(<name> SOURCES <.c/.S files...> [OUTPUT_DIR <dir>] [INCLUDE_DIRS <dirs...>]
#                           [DEFINES <defs...>] [LINKER_SCRIPT <file>] [NO_CRT0])
#   Defines the target <name>, which builds <dir>/<name>.elf and <dir>/<name>.exe (dir defaults to
#   the current binary directory).
# zentrix_guest_program_path(<name> <outvar>)
#   Sets <outvar> to the absolute path of <name>'s .exe, e.g. to hand it to a test as a definition.
#   The test target should also add_dependencies() on <name>.

get_filename_component(ZENTRIX_GUEST_SUPPORT_DIR "${CMAKE_CURRENT_LIST_DIR}/../tests/guest" ABSOLUTE)

# Debian's cross compiler defaults to PIC and PIE; the console loads programs at fixed addresses
# with no dynamic linker, and has no FPU.
set(ZENTRIX_GUEST_COMPILE_FLAGS
  -march=r3000 -mabi=32 -EL -msoft-float -mno-abicalls -fno-pic -G0 -O2 -ffreestanding -fno-builtin
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -Wall -Wextra)
set(ZENTRIX_GUEST_LINK_FLAGS
  -march=r3000 -mabi=32 -EL -msoft-float -mno-abicalls -fno-pic -G0 -static -no-pie -nostdlib
  -Wl,--build-id=none -Wl,--no-warn-rwx-segments)

if(ZENTRIX_MIPS_CC)
  set(ZENTRIX_HAVE_GUEST_TOOLCHAIN ON)
else()
  set(ZENTRIX_HAVE_GUEST_TOOLCHAIN OFF)
endif()

function(zentrix_add_guest_program name)
  cmake_parse_arguments(ARG "NO_CRT0" "OUTPUT_DIR;LINKER_SCRIPT" "SOURCES;INCLUDE_DIRS;DEFINES" ${ARGN})
  if(NOT ZENTRIX_HAVE_GUEST_TOOLCHAIN)
    message(FATAL_ERROR "guest program ${name}: mipsel-linux-gnu-gcc not found; run tools/bootstrap")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "guest program ${name}: no SOURCES")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "guest program ${name}: unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}")
  if(ARG_OUTPUT_DIR)
    get_filename_component(out_dir "${ARG_OUTPUT_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(script "${ZENTRIX_GUEST_SUPPORT_DIR}/psx.ld")
  if(ARG_LINKER_SCRIPT)
    get_filename_component(script "${ARG_LINKER_SCRIPT}" ABSOLUTE)
  endif()
  set(sources ${ARG_SOURCES})
  if(NOT ARG_NO_CRT0)
    list(PREPEND sources "${ZENTRIX_GUEST_SUPPORT_DIR}/crt0.S")
  endif()

  set(flags ${ZENTRIX_GUEST_COMPILE_FLAGS} "-I${ZENTRIX_GUEST_SUPPORT_DIR}")
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND flags "-I${dir}")
  endforeach()
  foreach(def IN LISTS ARG_DEFINES)
    list(APPEND flags "-D${def}")
  endforeach()

  set(obj_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.guest")
  file(MAKE_DIRECTORY "${obj_dir}" "${out_dir}")
  set(objects)
  set(index 0)
  foreach(src IN LISTS sources)
    get_filename_component(src "${src}" ABSOLUTE)
    get_filename_component(base "${src}" NAME)
    # The index keeps two sources of the same file name in different directories apart.
    set(obj "${obj_dir}/${index}-${base}.o")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND "${ZENTRIX_MIPS_CC}" ${flags} -MD -MF "${obj}.d" -MT "${obj}" -c "${src}" -o "${obj}"
      DEPENDS "${src}"
      DEPFILE "${obj}.d"
      COMMENT "Compiling guest object ${name}/${base}"
      VERBATIM)
    list(APPEND objects "${obj}")
    math(EXPR index "${index} + 1")
  endforeach()

  set(elf "${out_dir}/${name}.elf")
  set(exe "${out_dir}/${name}.exe")
  add_custom_command(
    OUTPUT "${elf}"
    COMMAND "${ZENTRIX_MIPS_CC}" ${ZENTRIX_GUEST_LINK_FLAGS} "-Wl,-T,${script}" -o "${elf}" ${objects}
    DEPENDS ${objects} "${script}"
    COMMENT "Linking guest program ${name}.elf"
    VERBATIM)
  add_custom_command(
    OUTPUT "${exe}"
    COMMAND psxexe-pack "${elf}" "${exe}"
    DEPENDS "${elf}" psxexe-pack
    COMMENT "Packing guest program ${name}.exe"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${exe}")
  set_target_properties(${name} PROPERTIES ZENTRIX_GUEST_EXE "${exe}" ZENTRIX_GUEST_ELF "${elf}")
endfunction()

function(zentrix_guest_program_path name outvar)
  get_target_property(exe ${name} ZENTRIX_GUEST_EXE)
  if(NOT exe)
    message(FATAL_ERROR "${name} is not a guest program")
  endif()
  set(${outvar} "${exe}" PARENT_SCOPE)
endfunction()
