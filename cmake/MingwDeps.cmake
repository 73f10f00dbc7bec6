# SQLite and libqrencode for Windows, built once from Debian's source packages by scripts/mingw-deps
# (cached under build/mingw-deps across presets and rebuilds) and found the way the Linux build
# finds the host's: SQLite::SQLite3 and PkgConfig::QRENCODE.
set(KORVEL_MINGW_DEPS_DIR ${PROJECT_SOURCE_DIR}/build/mingw-deps CACHE PATH
    "Where the Windows builds of the third-party C libraries and their sources are kept")
set(deps_script ${PROJECT_SOURCE_DIR}/scripts/mingw-deps)
execute_process(COMMAND ${deps_script} ${KORVEL_MINGW_DEPS_DIR} ${CMAKE_TOOLCHAIN_FILE} RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0)
  message(FATAL_ERROR "scripts/mingw-deps failed: the Windows libraries are not built")
endif()
file(GLOB deps_recipes ${PROJECT_SOURCE_DIR}/cmake/mingw-deps/*/CMakeLists.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deps_script} ${deps_recipes})

set(deps_prefix ${KORVEL_MINGW_DEPS_DIR}/prefix)
list(APPEND CMAKE_FIND_ROOT_PATH ${deps_prefix})
find_package(SQLite3 REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${deps_prefix}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
