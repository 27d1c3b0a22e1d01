# The Windows host program from a folder of its own, with a stand-in application library (a plain Win32
# DLL with the same entry) in data\ and a probe that looks at the window from outside. It runs in the
# prefix of wine_service, one test at a time.
set(wine_host_dir ${CMAKE_CURRENT_BINARY_DIR}/host)
add_library(tavrin_wine_host_library SHARED wine_host_library.cpp)
target_link_libraries(tavrin_wine_host_library PRIVATE tavrin_host_entry tavrin_options gdi32 user32)
target_link_options(tavrin_wine_host_library PRIVATE -static)
set_target_properties(tavrin_wine_host_library PROPERTIES OUTPUT_NAME app PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${wine_host_dir}/data)
add_executable(tavrin_wine_host_probe wine_host_probe.cpp)
target_link_libraries(tavrin_wine_host_probe PRIVATE tavrin_win32_host version)
target_link_options(tavrin_wine_host_probe PRIVATE -municode -static)
set_target_properties(tavrin_wine_host_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${wine_host_dir})
foreach(target tavrin_wine_host_library tavrin_wine_host_probe)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
endforeach()
add_custom_target(tavrin_wine_host_folder ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tavrin_vpn> ${wine_host_dir}/tavrin_vpn.exe
    DEPENDS tavrin_vpn tavrin_wine_host_library tavrin_wine_host_probe VERBATIM)

add_test(NAME wine_host COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_wine_host_test
    --wine ${TAVRIN_WINE} --host ${wine_host_dir} --prefix ${CMAKE_CURRENT_BINARY_DIR}/prefix)
set_tests_properties(wine_host PROPERTIES LABELS wine TIMEOUT 300 RESOURCE_LOCK wine_prefix)
set_tests_properties(wine_service PROPERTIES RESOURCE_LOCK wine_prefix)
