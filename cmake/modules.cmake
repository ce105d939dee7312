# One static library per subsystem folder of src/, linked one way: each
# module names its sources and the modules directly below it, and may
# include headers only of itself and of the modules it reaches through them.
# bv_check_modules() adds a step to every build that fails on a header
# included against that direction.
#
#   bv_module(NAME
#     SOURCES  portable sources
#     PLATFORM stems of platform files: STEM_posix.cpp or STEM_windows.cpp
#     WINDOWS  sources built for Windows only
#     POSIX    sources built for Linux only
#     DEPS     the modules directly below
#     LIBS     outside libraries (both targets), POSIX_LIBS, WINDOWS_LIBS)
function(bv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PLATFORM;WINDOWS;POSIX;DEPS;LIBS;POSIX_LIBS;WINDOWS_LIBS"
                        ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  set(sources)
  foreach(source ${M_SOURCES})
    list(APPEND sources ${dir}/${source})
  endforeach()
  foreach(stem ${M_PLATFORM})
    list(APPEND sources ${dir}/${stem}_${BV_PLATFORM}.cpp)
  endforeach()
  if(WIN32)
    foreach(source ${M_WINDOWS})
      list(APPEND sources ${dir}/${source})
    endforeach()
  else()
    foreach(source ${M_POSIX})
      list(APPEND sources ${dir}/${source})
    endforeach()
  endif()
  add_library(bv_${name} STATIC ${sources})
  target_include_directories(bv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep ${M_DEPS})
    target_link_libraries(bv_${name} PUBLIC bv_${dep})
  endforeach()
  target_link_libraries(bv_${name} PUBLIC ${M_LIBS})
  if(WIN32)
    target_link_libraries(bv_${name} PUBLIC ${M_WINDOWS_LIBS})
  else()
    target_link_libraries(bv_${name} PUBLIC ${M_POSIX_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY BV_MODULES ${name})
  set_property(GLOBAL PROPERTY BV_MODULE_DEPS_${name} ${M_DEPS})
endfunction()

# The modules a module reaches through its DEPS, itself included.
function(bv_module_reach name out)
  set(reach ${name})
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo current)
    get_property(deps GLOBAL PROPERTY BV_MODULE_DEPS_${current})
    foreach(dep ${deps})
      if(NOT dep IN_LIST reach)
        list(APPEND reach ${dep})
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# Writes the allowed includes of every module and runs the check of
# cmake/check-includes.cmake whenever a source of src/ changes.
function(bv_check_modules)
  get_property(modules GLOBAL PROPERTY BV_MODULES)
  set(rules "")
  foreach(name ${modules})
    bv_module_reach(${name} reach)
    string(JOIN " " reach ${reach})
    string(APPEND rules "${name}: ${reach}\n")
  endforeach()
  set(rules_file ${CMAKE_BINARY_DIR}/module-rules.txt)
  file(WRITE ${rules_file} "${rules}")
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h
       ${CMAKE_SOURCE_DIR}/src/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/module-check.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DRULES=${rules_file}
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check-includes.cmake
    DEPENDS ${checked} ${rules_file} ${CMAKE_SOURCE_DIR}/cmake/check-includes.cmake
    COMMENT "Checking that modules include only the modules below them"
    VERBATIM)
  add_custom_target(bv-module-check ALL DEPENDS ${stamp})
  foreach(name ${modules})
    add_dependencies(bv_${name} bv-module-check)
  endforeach()
endfunction()
