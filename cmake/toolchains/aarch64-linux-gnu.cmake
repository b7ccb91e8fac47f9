# The unit: aarch64 Linux on the Compute Module 4's Cortex-A72, built with Debian's cross compiler against
# Debian's arm64 libraries installed beside the host's through multiarch (scripts/install-target-deps.sh).
#
#   cmake -S . -B build-target -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#     -DQV_PLATFORM=target -DQV_HOST_TOOLS_DIR=<a host build tree holding tools/fontgen/qv_fontgen>
#
# The build-time generators run on the build machine, so they come from a host build (QV_HOST_TOOLS_DIR); the
# test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QV_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${QV_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_TRIPLET})
# -Wno-psabi: GCC notes where the argument passing of some types changed in GCC 10; it matters only when mixing
# with code built by an older compiler, which the unit never does.
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a72 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-a72 -Wno-psabi")

# Libraries and headers of the unit only; programs (pkg-config, python, the generators) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QV_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and the test discovery at build time) run through the user-mode emulator. The unit's dynamic
# loader and libraries are the multiarch ones under /lib/aarch64-linux-gnu, which it finds by itself.
find_program(QV_QEMU_AARCH64 qemu-aarch64)
if(QV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_AARCH64} -cpu cortex-a72)
endif()
