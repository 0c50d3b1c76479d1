# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain
# (package g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEL_MINGW_PREFIX x86_64-w64-mingw32)
# ZEL_MINGW_THREADS=posix picks the compilers of the POSIX thread model
# (std::thread); unset, the default ones.
set(ZEL_MINGW_SUFFIX "")
if(ZEL_MINGW_THREADS)
  set(ZEL_MINGW_SUFFIX "-${ZEL_MINGW_THREADS}")
endif()
set(CMAKE_C_COMPILER ${ZEL_MINGW_PREFIX}-gcc${ZEL_MINGW_SUFFIX})
set(CMAKE_CXX_COMPILER ${ZEL_MINGW_PREFIX}-g++${ZEL_MINGW_SUFFIX})
set(CMAKE_RC_COMPILER ${ZEL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine (wine64 for 64-bit programs).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
