# Toolchain file for the Windows build: Debian's mingw-w64 cross compiler for x86-64. It builds
# the driver folders into a kernel-mode image; the host parts, tools and tests are not built.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=windows/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(NIMBRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NIMBRA_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${NIMBRA_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${NIMBRA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NIMBRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
