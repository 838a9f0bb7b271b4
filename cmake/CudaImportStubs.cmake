# Import stubs of the CUDA driver (libcuda.so.1) and NVRTC (libnvrtc.so.13) for a
# target processor whose libraries the toolkit on the build machine does not carry.
#
# A stub holds only the names that the toolkit's headers declare, each an empty
# function, under the real library's soname (and, for NVRTC, its symbol version),
# so that the linker records exactly what the real libraries on the target machine
# resolve. The stubs exist for linking alone: nothing loads them, nothing ships them.
#
# cuda_import_stubs(<include dir>) defines the targets cuda_import_stub and
# nvrtc_import_stub.

function(cuda_import_stub_names header prefix out)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/import-stubs/${prefix}-names.c)
  file(WRITE ${probe} "#include <${header}>\n")
  # The preprocessed header declares every entry point under its final name
  # (cuMemAlloc as cuMemAlloc_v2, ...), the names a caller ends up referring to.
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} -E -P -I${ARGN} ${probe}
    OUTPUT_VARIABLE declarations
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot preprocess ${header} for its names:\n${errors}")
  endif()
  string(REGEX MATCHALL "[^A-Za-z0-9_]${prefix}[A-Z][A-Za-z0-9_]*[ \t]*\\(" calls "${declarations}")
  set(names "")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^[^A-Za-z0-9_](${prefix}[A-Za-z0-9_]*).*$" "\\1" name "${call}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(LENGTH names count)
  if(count LESS 10)
    message(FATAL_ERROR "found only ${count} names in ${header}")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(cuda_import_stub target library header prefix soversion)
  cuda_import_stub_names(${header} ${prefix} names ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/import-stubs/${target}.c)
  set(text "/* Generated from ${header}: names only, for linking. */\n")
  foreach(name IN LISTS names)
    string(APPEND text "void ${name}(void) {}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${source} CONTENT "${text}")
  add_library(${target} SHARED ${source})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${library}
    SOVERSION ${soversion}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/import-stubs)
endfunction()

function(cuda_import_stubs include_dir)
  cuda_import_stub(cuda_import_stub cuda cuda.h cu 1 ${include_dir})
  cuda_import_stub(nvrtc_import_stub nvrtc nvrtc.h nvrtc 13 ${include_dir})
  # NVRTC's symbols carry the version node libnvrtc.so.13; the bridge refers to
  # them under it, as it does when linked against the real library.
  set(map ${CMAKE_CURRENT_BINARY_DIR}/import-stubs/nvrtc.map)
  file(WRITE ${map} "libnvrtc.so.13 {\n  global: *;\n};\n")
  target_link_options(nvrtc_import_stub PRIVATE -Wl,--version-script=${map})
  set_target_properties(nvrtc_import_stub PROPERTIES LINK_DEPENDS ${map})
endfunction()
