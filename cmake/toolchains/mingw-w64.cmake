# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64). The
# "-posix" drivers use the winpthreads thread model, which std::thread and std::mutex need.
# Everything is linked statically, so the programs run with nothing beside them (under Wine too).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELIO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELIO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELIO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PELIO_MINGW_PREFIX}-windres)

# Look for libraries and headers only in the MinGW tree, never in the host's /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${PELIO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (and GoogleTest's discovery) run through Wine, by scripts/wine-run.sh: a run
# Wine ended before the program started is tried once more, and a second such run is reported as
# a test that did not run (status 125, the Windows tests' SKIP_RETURN_CODE).
find_program(PELIO_WINE wine)
if(PELIO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh;${PELIO_WINE}")
endif()
