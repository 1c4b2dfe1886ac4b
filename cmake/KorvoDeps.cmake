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

# The LZMA and LZMA2 coders: the C sources of Debian's 7zip source package, which scripts/deps.sh
# unpacks into .deps/7zip (ignored by git), compiled into our build for both platforms. Their
# headers have generic names (7zTypes.h), so they are reached only as "lzma/LzmaDec.h" through a
# private copy of the header folder in the build tree. Single-threaded (Z7_ST): every block is
# coded by one thread of ours. Z7_LZMA_PROB32 (32-bit probabilities) makes the decoder faster; it
# changes the decoder's structure, so it is public.
get_filename_component(_korvo_7zip_default "${CMAKE_CURRENT_LIST_DIR}/../.deps/7zip" ABSOLUTE)
set(KORVO_7ZIP_DIR "${_korvo_7zip_default}" CACHE PATH
    "Unpacked 7zip source package (scripts/deps.sh fetches it)")
if(NOT EXISTS "${KORVO_7ZIP_DIR}/C/Lzma2Dec.c")
  message(FATAL_ERROR "7zip coder sources not found in ${KORVO_7ZIP_DIR}: run scripts/deps.sh")
endif()
file(GLOB _korvo_7zip_headers "${KORVO_7ZIP_DIR}/C/*.h")
foreach(h ${_korvo_7zip_headers})
  get_filename_component(_name "${h}" NAME)
  configure_file(${h} ${CMAKE_BINARY_DIR}/lzmasdk/lzma/${_name} COPYONLY)
endforeach()
set(_korvo_7zip_sources LzmaDec Lzma2Dec LzmaEnc Lzma2Enc LzFind LzFindOpt CpuArch)
list(TRANSFORM _korvo_7zip_sources PREPEND "${KORVO_7ZIP_DIR}/C/")
list(TRANSFORM _korvo_7zip_sources APPEND ".c")
add_library(korvo_lzmasdk STATIC ${_korvo_7zip_sources})
target_compile_definitions(korvo_lzmasdk PUBLIC Z7_ST Z7_LZMA_PROB32)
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
