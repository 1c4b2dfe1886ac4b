# The launcher stubs that the korvo tool carries: korvo-launcher.exe for Windows x86 and x64, built
# from this source tree with the MinGW-w64 cross compilers in KORVO_STUB_ROOT/ARCH and turned into
# a source file of the tool. By default they are built in the build tree, never in the sources;
# the presets share one folder, build/stubs, so that each stub is compiled once for all of them.
#
# korvo_add_launcher_stubs(TARGET) adds the generated source to TARGET. Without the cross compilers
# (or in a fuzz build) the tool carries no stubs and `korvo pack --launcher` asks for --stub.
include(ExternalProject)

set(KORVO_STUB_ROOT "${CMAKE_BINARY_DIR}/stubs" CACHE PATH "Where the launcher stubs are built")
option(KORVO_EMBED_STUBS "Build the launcher stubs and carry them in the korvo tool" ON)

function(korvo_add_launcher_stubs target)
  set(gen ${CMAKE_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${gen})
  set(have_stubs OFF)
  if(KORVO_EMBED_STUBS AND NOT KORVO_FUZZ)
    find_program(KORVO_MINGW64_CXX x86_64-w64-mingw32-g++-posix)
    find_program(KORVO_MINGW32_CXX i686-w64-mingw32-g++-posix)
    if(KORVO_MINGW64_CXX AND KORVO_MINGW32_CXX)
      set(have_stubs ON)
    endif()
  endif()
  set(outputs)
  foreach(arch x86 x64)
    set(out ${gen}/launcher_stub_${arch}.cpp)
    set(out_gui ${gen}/launcher_stub_${arch}_gui.cpp)
    list(APPEND outputs ${out} ${out_gui})
    if(have_stubs)
      if(arch STREQUAL "x64")
        set(toolchain ${PROJECT_SOURCE_DIR}/cmake/mingw64.cmake)
      else()
        set(toolchain ${PROJECT_SOURCE_DIR}/cmake/mingw32.cmake)
      endif()
      set(dir ${KORVO_STUB_ROOT}/${arch})
      set(exe ${dir}/src/launcher/korvo-launcher.exe)
      set(exe_gui ${dir}/src/launcher/korvo-launcher-gui.exe)
      ExternalProject_Add(korvo_stub_${arch}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${dir}
        CMAKE_GENERATOR Ninja
        CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_BUILD_TYPE=MinSizeRel
                   -DKORVO_BUILD_TESTS=OFF -DKORVO_STUBS_ONLY=ON -DKORVO_WERROR=${KORVO_WERROR}
        BUILD_COMMAND ${CMAKE_COMMAND} --build ${dir} --target korvo-launcher korvo-launcher-gui hello-setup exit-code-wrapper
                      gui-child
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${exe} ${exe_gui})
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DIN=${exe} -DOUT=${out} -DNAME=${arch}
                -P ${PROJECT_SOURCE_DIR}/cmake/embed_stub.cmake
        DEPENDS ${exe} korvo_stub_${arch} ${PROJECT_SOURCE_DIR}/cmake/embed_stub.cmake
        COMMENT "Embedding the ${arch} launcher stub")
      add_custom_command(OUTPUT ${out_gui}
        COMMAND ${CMAKE_COMMAND} -DIN=${exe_gui} -DOUT=${out_gui} -DNAME=${arch}_gui
                -P ${PROJECT_SOURCE_DIR}/cmake/embed_stub.cmake
        DEPENDS ${exe_gui} korvo_stub_${arch} ${PROJECT_SOURCE_DIR}/cmake/embed_stub.cmake
        COMMENT "Embedding the ${arch} Windows-subsystem launcher stub")
    else()
      foreach(name ${arch} ${arch}_gui)
        set(file ${gen}/launcher_stub_${name}.cpp)
        file(WRITE ${file}.in "#include \"cli/launcher_stubs.h\"\nconst LauncherStub kLauncherStub_${name} = {nullptr, 0};\n")
        configure_file(${file}.in ${file} COPYONLY)
      endforeach()
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${outputs})
endfunction()
