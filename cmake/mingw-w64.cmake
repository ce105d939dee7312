# Cross-builds the Windows target (x86_64, posix threads) with mingw-w64:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Everything is linked statically, so the executables need no DLL beside them.
# Test programs run under Wine (the emulator below) when CTest starts them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(BV_WINE wine)
if(BV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BV_WINE})
endif()

# -O2 as on Linux: GCC 12 reports false -Wrestrict/-Warray-bounds findings in
# libstdc++'s string code at -O3, which -Werror turns into build failures.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for Release builds")
