# korvo_add_library(NAME SOURCES a.cpp ... PLATFORM stem ... DEPS lib ...)
# One library per src/ folder. Each PLATFORM stem adds stem_win32.cpp on Windows and
# stem_posix.cpp elsewhere.
function(korvo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PLATFORM;DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  foreach(stem IN LISTS ARG_PLATFORM)
    if(WIN32)
      list(APPEND srcs ${stem}_win32.cpp)
    else()
      list(APPEND srcs ${stem}_posix.cpp)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# korvo_add_test(NAME SOURCES a.cpp ... DEPS lib ...)
# One GoogleTest binary, registered by target name so that cross builds run it through
# CMAKE_CROSSCOMPILING_EMULATOR (wine). Tests find the shared fixtures through
# KORVO_SHARED_DIR and a scratch folder through KORVO_TEST_TMP.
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
