# Cross build for 64-bit ARM Linux on an x86-64 Debian host: Debian's
# g++-aarch64-linux-gnu, and the arm64 libraries of `dpkg --add-architecture
# arm64` (libjpeg62-turbo-dev:arm64, zlib1g-dev:arm64, libopenh264-dev:arm64, libgtest-dev:arm64,
# libpython3.11-dev:arm64, libstdc++6:arm64). Programs built with it run under qemu-user, which
# binfmt_misc starts for an aarch64 executable (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Test discovery runs the programs through the emulator; the programs they
# start are run by binfmt_misc, and find the arm64 loader and C++ runtime
# where multiarch puts them (libc6:arm64, libstdc++6:arm64).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# Headers and libraries of the target only; programs (python, ninja) of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
