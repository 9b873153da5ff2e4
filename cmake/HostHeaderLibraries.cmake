# Header-only libraries for a cross-build, taken from the build machine's Debian
# packages (libcli11-dev, nlohmann-json3-dev, libcpp-httplib-dev). Only their own
# folders are put on the include path, never /usr/include itself, whose system
# headers are the build machine's and not the target's.
set(PELMORA_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${PELMORA_HOST_HEADERS})
foreach(entry CLI nlohmann httplib.h)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing (scripts/setup.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${PELMORA_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${PELMORA_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${PELMORA_HOST_HEADERS})
