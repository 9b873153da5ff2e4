# Shared build settings for every Pelmora target.

add_library(pelmora_options INTERFACE)
target_include_directories(pelmora_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(pelmora_options INTERFACE -Wall -Wextra -Wpedantic)
if(PELMORA_WERROR)
  target_compile_options(pelmora_options INTERFACE -Werror)
endif()
if(PELMORA_SANITIZE)
  target_compile_options(pelmora_options INTERFACE -fsanitize=${PELMORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(pelmora_options INTERFACE -fsanitize=${PELMORA_SANITIZE})
endif()
if(PELMORA_PROFILE STREQUAL "neutral")
  target_compile_definitions(pelmora_options INTERFACE PELMORA_PROFILE_NEUTRAL=1)
endif()

# Platform seams are files: NAME_posix.cpp, NAME_win32.cpp and NAME_web.cpp sit
# beside the portable NAME.cpp, and each build takes, per NAME, the first of its
# platform's suffixes that has a file (the web build falls back to the POSIX one).
if(EMSCRIPTEN)
  set(PELMORA_PLATFORM_SUFFIXES web posix)
elseif(WIN32)
  set(PELMORA_PLATFORM_SUFFIXES win32)
else()
  set(PELMORA_PLATFORM_SUFFIXES posix)
endif()

# pelmora_platform_sources(OUT_VAR FILES...): the portable files of the list plus
# the platform's file of each seam.
function(pelmora_platform_sources out)
  set(kept)
  set(stems)
  foreach(src IN LISTS ARGN)
    get_filename_component(stem ${src} NAME_WE)
    if(stem MATCHES "^(.+)_(posix|win32|web)$")
      get_filename_component(dir ${src} DIRECTORY)
      list(APPEND stems "${dir}/${CMAKE_MATCH_1}")
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES stems)
  foreach(stem IN LISTS stems)
    foreach(suffix IN LISTS PELMORA_PLATFORM_SUFFIXES)
      if(EXISTS "${stem}_${suffix}.cpp")
        list(APPEND kept "${stem}_${suffix}.cpp")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# pelmora_add_library(NAME [LIBS ...]): a static library of every portable .cpp
# in the calling folder and its platform files; an interface library while the
# folder has no sources yet.
function(pelmora_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  pelmora_platform_sources(sources ${sources})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC pelmora_options ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE pelmora_options ${ARG_LIBS})
  endif()
endfunction()

# pelmora_add_test(NAME SOURCES ... LIBS ... [LABELS ...]): one GoogleTest
# executable. Labels default to "core" (run under the sanitizers too); add "tsan"
# for tests that must also pass under ThreadSanitizer, use "ui" for Qt tests.
function(pelmora_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS core)
  endif()
  # Tests of one platform's seams are platform files too (NAME_posix.cpp ...).
  set(sources)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    list(APPEND sources ${src})
  endforeach()
  pelmora_platform_sources(sources ${sources})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE pelmora_options GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE
    PELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # The discovery script flattens property lists, so the labels are set by a
  # script of our own that runs after it, over the list of discovered tests.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()
