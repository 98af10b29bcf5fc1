# qv_level(<target> LIBRARY|GENERATOR|TEST|PROGRAM|O0|O1|O2|O3)
# qv_check_levels()   at the end of the top-level CMakeLists: every target that compiles a source
#                     has called qv_level, or configuring fails naming it
#
# The one place that decides a target's optimisation level. The build type's own level is taken out
# of CMAKE_<LANG>_FLAGS_<CONFIG> when this file is included, so every compile line carries exactly
# the one level given here, and a target that asks nothing is compiled at -O0. By role:
#   LIBRARY    the libraries' objects: the build type's level, -O1 under ASan + UBSan or TSan as the
#              sanitizers' authors advise (every access to memory stays checked, but a loop over a
#              frame or an image no longer costs a call per byte)
#   GENERATOR  the finger generator and the programs that run the recognition to make its tables:
#              as a library, since the tests spend much of their time in them
#   TEST       a test executable's own sources: -O1 in an optimised build, which compiles them in some
#              14% less time and runs no slower, their work being in the libraries; else the build type's
#   PROGRAM    everything else (devprobe, test doubles, benchmarks, corpus runners): the build type's
#   O<n>       exactly -O<n>, for a program whose level is its point
# Never -Ofast: the recognition library and the WSQ codec depend on exact floating point.

string(TOUPPER "${CMAKE_BUILD_TYPE}" _qv_config)
set(QV_BUILD_LEVEL -O0)
foreach(_lang C CXX)
  set(_flags "${CMAKE_${_lang}_FLAGS_${_qv_config}}")
  string(REGEX MATCH "(^| )-O[0-3sg]?( |$)" _level " ${_flags} ")
  if(_level)
    string(STRIP "${_level}" QV_BUILD_LEVEL)
  endif()
  string(REGEX REPLACE "(^| )-O[0-3sg]?( |$)" " " _flags " ${_flags} ")
  string(STRIP "${_flags}" CMAKE_${_lang}_FLAGS_${_qv_config})
endforeach()

function(qv_level target role)
  if(role STREQUAL "LIBRARY" OR role STREQUAL "GENERATOR")
    if(QV_SANITIZE OR QV_TSAN)
      set(_level -O1)
    else()
      set(_level ${QV_BUILD_LEVEL})
    endif()
  elseif(role STREQUAL "TEST")
    if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
      set(_level -O1)
    else()
      set(_level ${QV_BUILD_LEVEL})
    endif()
  elseif(role STREQUAL "PROGRAM")
    set(_level ${QV_BUILD_LEVEL})
  elseif(role MATCHES "^O[0-3]$")
    set(_level -${role})
  else()
    message(FATAL_ERROR "qv_level(${target} ${role}): unknown role")
  endif()
  target_compile_options(${target} PRIVATE ${_level})
  set_property(TARGET ${target} PROPERTY QV_LEVEL ${_level})
endfunction()

# Without its qv_level a target would compile at -O0, silently: a new one that forgets is an error.
# Targets that only link the objects of others (veinsdk) compile nothing of their own.
function(qv_check_levels)
  set(_missing)
  set(_dirs ${PROJECT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(_sources ${_t} SOURCES)
      list(FILTER _sources EXCLUDE REGEX "^\\$<TARGET_OBJECTS:")
      list(FILTER _sources INCLUDE REGEX "\\.(c|cc|cpp|cxx)>?$")
      get_target_property(_level ${_t} QV_LEVEL)
      if(_sources AND NOT _level)
        list(APPEND _missing ${_t})
      endif()
    endforeach()
  endwhile()
  if(_missing)
    list(JOIN _missing ", " _names)
    message(FATAL_ERROR "qv_level was not called for: ${_names} (see cmake/qv_level.cmake)")
  endif()
endfunction()
