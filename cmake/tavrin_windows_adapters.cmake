# The Qt side of the platform seam in its Windows form. The cross toolchain has no Qt, so the sources of
# app/platform/ (not its stand-ins in stand_in/, which never run on Windows) are compiled (never linked)
# against the build machine's Qt and QCoro headers, with warnings as errors: an adapter that no longer
# matches the Qt-free layer it calls fails the build. Plain objects, so that ccache keeps them between runs.
find_path(TAVRIN_HOST_QT_DIR QtCore/qglobal.h PATHS /usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/qt6
    /usr/include/qt6 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(TAVRIN_HOST_QCORO_DIR qcoro/qcorotask.h PATHS /usr/include/qcoro6 NO_DEFAULT_PATH
    NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(GLOB tavrin_adapter_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/platform/*.cpp)
add_library(tavrin_windows_adapters OBJECT ${tavrin_adapter_sources})
target_include_directories(tavrin_windows_adapters PRIVATE ${CMAKE_SOURCE_DIR}/app)
target_include_directories(tavrin_windows_adapters SYSTEM PRIVATE ${TAVRIN_HOST_QT_DIR} ${TAVRIN_HOST_QT_DIR}/QtCore
    ${TAVRIN_HOST_QT_DIR}/QtNetwork ${TAVRIN_HOST_QT_DIR}/QtGui ${TAVRIN_HOST_QT_DIR}/QtQuick ${TAVRIN_HOST_QT_DIR}/QtQml
    ${TAVRIN_HOST_QT_DIR}/QtQmlModels ${TAVRIN_HOST_QCORO_DIR}
    ${TAVRIN_HOST_QCORO_DIR}/qcoro)
target_link_libraries(tavrin_windows_adapters PRIVATE tavrin_options nlohmann_json::nlohmann_json tavrin_host_entry
    tavrin_service_pipe)
target_compile_definitions(tavrin_windows_adapters PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0A00)
# Only compiled: no optimisation, no debug information.
target_compile_options(tavrin_windows_adapters PRIVATE -O0 -g0)
