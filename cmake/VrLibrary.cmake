# Builds one static library from every source below an area folder; every folder
# that holds a header is an include directory, so headers are included by name.
function(vr_add_area_library name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  # A program's entry point (*_main.cpp) belongs to its executable, not to the library.
  list(FILTER _srcs EXCLUDE REGEX "_main\\.cpp$")
  file(GLOB_RECURSE _hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.h)
  set(_incs ${CMAKE_SOURCE_DIR}/${dir})
  foreach(h ${_hdrs})
    get_filename_component(d ${h} DIRECTORY)
    list(APPEND _incs ${d})
  endforeach()
  list(REMOVE_DUPLICATES _incs)
  if(NOT _srcs)
    # An area with no sources yet still links as a library.
    set(_stub ${CMAKE_BINARY_DIR}/${name}_stub.cpp)
    file(WRITE ${_stub} "")
    set(_srcs ${_stub})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${_incs})
  if(VR_BUILD_FUZZ)
    # Coverage for libFuzzer in every library the fuzz targets link; test code needs none.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
