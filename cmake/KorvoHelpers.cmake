# korvo_add_library(NAME SOURCES a.cpp ... PLATFORM stem ... HEADERS a.h ... DEPS lib ...)
# One library per src/ folder. Each PLATFORM stem adds stem_win32.cpp on Windows and
# stem_posix.cpp elsewhere. HEADERS are the headers that the libraries and programs above it may
# include: only they appear in the include folder the library hands on (build/include/NAME/FOLDER,
# links to the sources); its own sources see the whole src/ tree.
function(korvo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PLATFORM;HEADERS;DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  foreach(stem IN LISTS ARG_PLATFORM)
    if(WIN32)
      list(APPEND srcs ${stem}_win32.cpp)
    else()
      list(APPEND srcs ${stem}_posix.cpp)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(public_dir ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${public_dir})
  file(MAKE_DIRECTORY ${public_dir}/${folder})
  foreach(h IN LISTS ARG_HEADERS)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${public_dir}/${folder}/${h} SYMBOLIC)
  endforeach()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src PUBLIC ${public_dir})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # Our own sources: a narrowing that loses bits, or a name that hides another, is a warning.
  target_compile_options(${name} PRIVATE -Wshadow -Wconversion)
endfunction()

# korvo_add_test(NAME SOURCES a.cpp ... DEPS lib ...)
# One GoogleTest binary, registered by target name so that cross builds run it through
# CMAKE_CROSSCOMPILING_EMULATOR (wine). Tests find the real-world fixtures through
# KORVO_TESTS_DIR (tests/fixtures) and a scratch folder through KORVO_TEST_TMP.
function(korvo_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvo_test_support GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
