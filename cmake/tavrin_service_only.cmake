# The core service and the host program, for the MinGW-w64 cross build: the cross toolchain has no Qt
# and no packages, so the one header-only library the service uses is taken from the build machine,
# copied on its own into the build tree (pointing the cross compiler at /usr/include would mix in the
# host's C library).
# The windows-service preset builds RelWithDebInfo (-O2): at -O3 GCC 12 reports a false -Wrestrict inside
# std::string (GCC bug 105329), which -Werror would turn into a failed build.
set(CMAKE_AUTOMOC OFF)
find_path(TAVRIN_HOST_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include /usr/local/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(tavrin_third_party ${CMAKE_BINARY_DIR}/third_party/include)
file(COPY ${TAVRIN_HOST_NLOHMANN_DIR}/nlohmann DESTINATION ${tavrin_third_party})
add_library(nlohmann_json INTERFACE)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${tavrin_third_party})

add_subdirectory(${CMAKE_SOURCE_DIR}/libs ${CMAKE_BINARY_DIR}/libs)
# The application's Qt-free Windows layer, which the service links and which compiles here on every run.
add_subdirectory(${CMAKE_SOURCE_DIR}/app/platform/win32 ${CMAKE_BINARY_DIR}/app/platform/win32)
add_subdirectory(${CMAKE_SOURCE_DIR}/service ${CMAKE_BINARY_DIR}/service)
# The Qt adapters over that layer, for syntax.
include(tavrin_windows_adapters)
# The Windows host program, plain Win32 as well.
add_subdirectory(${CMAKE_SOURCE_DIR}/host/win32 ${CMAKE_BINARY_DIR}/host/win32)

# The Windows build run under Wine (CTest label wine); the dev build never registers it.
enable_testing()
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/wine ${CMAKE_BINARY_DIR}/tests/wine)
