# Cross-build for the station's ARMv7 board (Debian armhf) with Debian's own
# cross compiler and the multiarch ":armhf" library packages
# (scripts/install-deps --armhf). Tests run under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch keeps the armhf libraries under /usr/lib/arm-linux-gnueabihf and shares
# /usr/include, so the root is the machine's own; the library architecture above
# steers every library and package search into the armhf directories.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs (ccache, tar, the servers the tests start) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Never pick up a build-machine library, even through a hint from a find module.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config, where a find module asks it, must describe the armhf libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under user-mode emulation (see the wrapper for how programs that tests
# start are emulated too). The armhf library root is the machine's own multiarch
# tree: libc6:armhf puts the loader at /lib/ld-linux-armhf.so.3 and its libraries
# under /lib/arm-linux-gnueabihf, where the emulated loader looks. The cross
# compiler's libc under /usr/arm-linux-gnueabihf is another build of glibc, whose
# loader must not be mixed with the multiarch libc, so qemu gets no -L.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/armhf-emulator)

# GCC's note that std::span and similar are passed differently than before GCC 7.1
# concerns linking against objects built by such old compilers; nothing here is.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
