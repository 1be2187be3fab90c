# The version comes from project(); the commit and branch are read at every
# build (cmake/build_commit.cmake rewrites its file only when they change, so
# an unchanged commit relinks nothing); the build time is fixed at configure.
set(NAVRI_VERSION "${PROJECT_VERSION}")
string(TIMESTAMP NAVRI_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.cpp.in ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)
find_package(Git QUIET)
set(_commit_file ${CMAKE_BINARY_DIR}/generated/build_commit.cpp)
add_custom_target(navri_commit
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGIT=${GIT_EXECUTABLE} -DOUT=${_commit_file}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_commit.cmake
  BYPRODUCTS ${_commit_file}
  COMMENT "" VERBATIM)
# A first file at configure time, so the target list is complete before any build.
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGIT=${GIT_EXECUTABLE} -DOUT=${_commit_file}
                -P ${CMAKE_SOURCE_DIR}/cmake/build_commit.cmake)
add_library(navri_buildinfo STATIC ${CMAKE_BINARY_DIR}/generated/build_info.cpp ${_commit_file})
add_dependencies(navri_buildinfo navri_commit)
target_include_directories(navri_buildinfo PUBLIC ${CMAKE_SOURCE_DIR}/src)
