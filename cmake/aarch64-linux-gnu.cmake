# Cross-compiles korvane for aarch64 Linux with Debian's cross toolchain (scripts/setup.sh arm installs it, with
# the arm64 GoogleTest and JDK). CTest runs the test programs under qemu-aarch64, which finds the arm64 loader
# and libraries of Debian's multiarch layout through QEMU_LD_PREFIX=/.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the arm64 libraries in /usr/lib/aarch64-linux-gnu and the headers shared in /usr/include, so the
# host's root is searched for both; programs found are the host's own.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(KORVANE_QEMU_AARCH64 qemu-aarch64)
if(KORVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env QEMU_LD_PREFIX=/ ${KORVANE_QEMU_AARCH64})
endif()
