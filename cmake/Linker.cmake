# The linker. Every test program links every library, so one changed source file relinks dozens
# of programs, and with the GNU linker that is most of an incremental rebuild. lld, or else mold,
# is used when installed (scripts/setup.sh installs lld): on a busy machine or on two cores lld
# spends the least CPU of the three (mold's threads wait actively). -DPELIO_LINKER=<name> picks
# one, and an empty value keeps the compiler's default. Cross builds keep their toolchain's linker.
set(PELIO_LINKER "auto" CACHE STRING "Linker for -fuse-ld (auto: lld, else mold, when installed; empty: the default)")

if(PELIO_LINKER STREQUAL "auto")
  set(_pelio_linkers lld mold)
  if(CMAKE_CROSSCOMPILING OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(_pelio_linkers "")
  endif()
else()
  set(_pelio_linkers ${PELIO_LINKER})
endif()

include(CheckLinkerFlag)
foreach(_pelio_linker IN LISTS _pelio_linkers)
  check_linker_flag(CXX "-fuse-ld=${_pelio_linker}" PELIO_LINKER_${_pelio_linker}_WORKS)
  if(PELIO_LINKER_${_pelio_linker}_WORKS)
    add_link_options("-fuse-ld=${_pelio_linker}")
    message(STATUS "Linker: ${_pelio_linker}")
    break()
  elseif(NOT PELIO_LINKER STREQUAL "auto")
    message(FATAL_ERROR "PELIO_LINKER=${PELIO_LINKER}: the compiler cannot link with -fuse-ld=${_pelio_linker}")
  endif()
endforeach()
