# Cross build for 64-bit Windows with MinGW-w64 (the posix thread model
# compilers, for std::thread and std::mutex), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORZ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORZ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORZ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORZ_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MORZ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs built here run under Wine, in a prefix of the build's
# own so that nothing outside the build directory is touched, and with
# Wine's diagnostics off (they go to standard error only).
set(MORZ_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
find_program(MORZ_WINE NAMES wine wine64)
if(MORZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${MORZ_WINE_PREFIX} WINEDEBUG=-all ${MORZ_WINE})
endif()
