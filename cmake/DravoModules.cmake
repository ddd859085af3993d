# Each module folder compiles every source it holds, so adding a file never needs a
# build-file edit. Libraries form the chain platform -> json -> dravolib -> mqttdrv.
function(dravo_sources out)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.c)
    # Where the operating systems differ a folder holds one file per system: NamePosix.cpp
    # and NameWindows.cpp; only the target system's file is compiled.
    if(WIN32)
      list(FILTER found EXCLUDE REGEX "Posix\\.(cpp|c)$")
    else()
      list(FILTER found EXCLUDE REGEX "Windows\\.(cpp|c)$")
    endif()
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# A static library that may hold no sources yet (an empty folder still yields a target).
# Every source includes across folders as "folder/File.h" relative to src/, so src/ is the
# one include root of every library and its users; which folder may include which is
# checked by scripts/check-includes.sh. include/ (the host-facing dravo/ headers) is
# given only with API, to libraries whose headers use it. DEPS are what the library's
# headers expose to its users; PRIVATE_DEPS only its sources use.
function(dravo_library name)
  cmake_parse_arguments(ARG "API" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(roots ${PROJECT_SOURCE_DIR}/src)
  if(ARG_API)
    list(APPEND roots ${PROJECT_SOURCE_DIR}/include)
  endif()
  dravo_sources(srcs ${ARG_DIRS})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${roots})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${roots})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest executable per folder under tests/unit/, registered as one CTest test.
function(dravo_unit_test folder)
  dravo_sources(srcs tests/unit/${folder})
  if(NOT srcs)
    return()
  endif()
  # A test links only the library its module belongs to, so a module's tests build
  # while unrelated modules are still incomplete.
  if(folder STREQUAL "platform")
    set(lib dravo_platform)
  elseif(folder STREQUAL "valcore")
    set(lib valcore)
  elseif(folder STREQUAL "json")
    set(lib dravo_json)
  elseif(folder MATCHES "^(boundary|core|threading|transport)$")
    set(lib dravolib)
  else()
    set(lib dravo_all)
  endif()
  set(target unit_${folder})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${lib} dravo_testsupport GTest::gmock GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${target})
  set_property(GLOBAL APPEND PROPERTY DRAVO_UNIT_TARGETS ${target})
  set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 300
    ENVIRONMENT "DRAVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
