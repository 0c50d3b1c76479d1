# Builds for 32-bit x86 Linux on a 64-bit Debian machine: g++-multilib, with
# the i386 development packages (libgtest-dev:i386, libpng-dev:i386,
# libjpeg62-turbo-dev:i386) found in the i386 multiarch folders.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 arithmetic, as on every x86-64 build: with the x87 unit's extended
# precision the tests' floating-point test pictures come out a unit off in
# a few pixels, and the golden digests were taken from the exact double
# results. (The Windows DLL keeps the compiler's x87 default; its streams
# are compared with a Linux build's byte for byte.)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries and package files of the i386 architecture, never the host's.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
                      /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
