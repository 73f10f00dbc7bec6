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
# libpng for the QR image, over Debian's static zlib for mingw-w64 (libz-mingw-w64-dev): the
# import library would make the program depend on zlib1.dll.
set(ZLIB_LIBRARY /usr/${KORVEL_MINGW_TRIPLET}/lib/libz.a CACHE FILEPATH "")
find_package(PNG REQUIRED)

# Boost (Asio, Beast), spdlog, fmt and nlohmann/json are used header-only from the host's header
# trees, with the Linux build's target names. Those trees alone are exposed, through links in the
# build folder: pointing at /usr/include itself would let host C and C++ library headers shadow
# mingw-w64's own.
set(host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(tree boost spdlog fmt nlohmann stb)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: scripts/install-deps installs its -dev package")
  endif()
  file(CREATE_LINK /usr/include/${tree} ${host_headers}/${tree} SYMBOLIC)
endforeach()
add_library(korvel_host_headers INTERFACE)
target_include_directories(korvel_host_headers SYSTEM INTERFACE ${host_headers})
add_library(Boost::headers ALIAS korvel_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS korvel_host_headers)
add_library(korvel::stb_image ALIAS korvel_host_headers)
add_library(korvel_spdlog INTERFACE)
# Debian's spdlog is configured for an external fmt; both are used without their compiled parts.
target_compile_definitions(korvel_spdlog INTERFACE FMT_HEADER_ONLY)
target_link_libraries(korvel_spdlog INTERFACE korvel_host_headers)
add_library(spdlog::spdlog ALIAS korvel_spdlog)
