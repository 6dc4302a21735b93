# Combined units: a folder's files compiled a few at a time in one unit each, so
# the Asio, Beast and JSON code they share is instantiated and optimised once per
# batch instead of once per file (the bulk of every file's compile time).
#
# CMake's own unity build includes the files by absolute path, which differs in
# every checkout and makes a compiler cache miss on each combined unit in another
# folder (CI's clone). These units include them by a path relative to the
# generated file, so their text is the same wherever the checkout lies.
option(VANTOREL_UNITY "compile each folder's files in a few combined units" ON)
# 16: most folders in one unit, the panel and the platform layer in two (the test programs set
# their own: one unit each). Measured on 2 cores, full default build without a compiler cache:
# 7 min 45 s with batches of 6, 6 min 6 s with 16; the panel as one unit compiled no faster than
# as two.
set(VT_UNITY_BATCH 16 CACHE STRING "files per combined unit")
if(VANTOREL_UNITY)
  # A type from a file's anonymous namespace looks, to g++, like one from a header once the
  # file is included by a combined unit.
  add_compile_options(-Wno-subobject-linkage)
endif()

# vt_unity(<out-var> <name> <sources...>): the combined units for <sources>, or
# the sources themselves when combining is off.
function(vt_unity out name)
  if(NOT VANTOREL_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/unity)
  list(LENGTH ARGN total)
  if(total EQUAL 0)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # Batches of even size, none larger than VT_UNITY_BATCH.
  math(EXPR batches "(${total} + ${VT_UNITY_BATCH} - 1) / ${VT_UNITY_BATCH}")
  set(units "")
  set(index 0)
  set(body "")
  set(done 0)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${dir} ${src})
    string(APPEND body "#include \"${rel}\"\n")
    math(EXPR done "${done} + 1")
    # Files left spread over the batches left.
    math(EXPR size "(${total} * (${index} + 1) + ${batches} - 1) / ${batches}")
    if(done EQUAL size OR done EQUAL total)
      set(unit ${dir}/${name}_${index}.cpp)
      # Rewritten only when its list changes, so nothing recompiles after a re-configure.
      file(CONFIGURE OUTPUT ${unit} CONTENT "${body}" @ONLY)
      list(APPEND units ${unit})
      math(EXPR index "${index} + 1")
      set(body "")
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()
