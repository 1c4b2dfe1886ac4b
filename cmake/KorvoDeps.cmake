# Dependencies, all from the distribution's packages (scripts/deps.sh installs them).

find_package(Threads REQUIRED)

if(WIN32 OR KORVO_STATIC)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
if(KORVO_STATIC)
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)

if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

# The LZMA SDK's C coder, shipped as sources by Debian's lzma-dev, compiled into our build for
# both platforms. Its headers have generic names (Types.h), so they are reached only as
# "lzma/LzmaDec.h" through a private copy of the header folder in the build tree.
set(KORVO_LZMA_SDK_DIR "/usr/include/lzma" CACHE PATH "LZMA SDK sources (Debian lzma-dev)")
if(NOT EXISTS "${KORVO_LZMA_SDK_DIR}/LzmaDec.c")
  message(FATAL_ERROR "LZMA SDK sources not found in ${KORVO_LZMA_SDK_DIR}: run scripts/deps.sh")
endif()
foreach(h 7zVersion.h LzFind.h LzHash.h LzmaDec.h LzmaEnc.h Types.h)
  configure_file(${KORVO_LZMA_SDK_DIR}/${h} ${CMAKE_BINARY_DIR}/lzmasdk/lzma/${h} COPYONLY)
endforeach()
add_library(korvo_lzmasdk STATIC
  ${KORVO_LZMA_SDK_DIR}/LzmaDec.c
  ${KORVO_LZMA_SDK_DIR}/LzmaEnc.c
  ${KORVO_LZMA_SDK_DIR}/LzFind.c)
target_compile_definitions(korvo_lzmasdk PUBLIC _7ZIP_ST)
target_include_directories(korvo_lzmasdk INTERFACE ${CMAKE_BINARY_DIR}/lzmasdk)
target_compile_options(korvo_lzmasdk PRIVATE -w)
if(KORVO_STUBS_ONLY)
  # The launcher programs are built for size, but for the decoder speed counts more.
  target_compile_options(korvo_lzmasdk PRIVATE -O2)
endif()

if(KORVO_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # GoogleTest built from the distribution's source package.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # googletest 1.12 defines the GTest:: aliases itself.
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
