# Cross-building for the boards' MIPS32 little-endian processors with Debian's cross toolchain
# (g++-mipsel-linux-gnu) and the target's LMDB from the mipsel architecture (liblmdb-dev:mipsel):
#
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel-linux-gnu.cmake
#
# tools/cross-build.sh wraps this, installs a stage and reports the program's size.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(CROSS_TRIPLE mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)
# Position-dependent programs call the C library through PLT stubs instead of the MIPS lazy
# binding through the GOT: smaller code for the same calls.
set(CMAKE_C_FLAGS_INIT "-mplt")
set(CMAKE_CXX_FLAGS_INIT "-mplt")

# Target libraries come from Debian's multiarch folders (/usr/lib/mipsel-linux-gnu) and the
# cross C library's folder; build tools are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# lmdb.h is shared by all architectures and lives in the host's /usr/include. Putting that folder
# on the include path would put the host's C library headers ahead of the target's, so the header
# is reached through a folder that holds nothing else.
if(NOT DEFINED CACHE{LMDB_INCLUDE_DIR} AND EXISTS /usr/include/lmdb.h)
  set(_lmdb_include ${CMAKE_BINARY_DIR}/cross-include)
  file(MAKE_DIRECTORY ${_lmdb_include})
  file(CREATE_LINK /usr/include/lmdb.h ${_lmdb_include}/lmdb.h SYMBOLIC)
  set(LMDB_INCLUDE_DIR ${_lmdb_include} CACHE PATH "Folder holding lmdb.h")
endif()
