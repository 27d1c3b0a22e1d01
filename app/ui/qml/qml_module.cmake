# The screens: one QML module (Tavrin.Ui) backed by the application library, with its C++ types from
# ui/. Files keep their place below ui/qml/ in the module, so "controls/PremiumCard.qml" is
# qrc:/qt/qml/Tavrin/Ui/controls/PremiumCard.qml. qmllint checks every file (target all_qmllint).
find_package(Qt6 6.4 REQUIRED COMPONENTS Qml Quick QuickControls2)

set(tavrin_qml_dir ${CMAKE_CURRENT_SOURCE_DIR}/ui/qml)
file(GLOB_RECURSE tavrin_qml_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${tavrin_qml_dir}/*.qml)
file(GLOB_RECURSE tavrin_qml_resources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${tavrin_qml_dir}/*.svg ${tavrin_qml_dir}/*.png)
foreach(file IN LISTS tavrin_qml_files tavrin_qml_resources)
    string(REPLACE "ui/qml/" "" alias ${file})
    set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS ${alias})
endforeach()
set_source_files_properties(ui/qml/theme/Theme.qml ui/qml/theme/Texts.qml PROPERTIES QT_QML_SINGLETON_TYPE TRUE)

qt_add_qml_module(tavrin_app
    URI Tavrin.Ui
    VERSION 1.0
    NO_PLUGIN
    DEPENDENCIES QtQuick
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Tavrin/Ui
    QML_FILES ${tavrin_qml_files}
    RESOURCES ${tavrin_qml_resources})
target_link_libraries(tavrin_app PRIVATE Qt6::Qml Qt6::Quick Qt6::QuickControls2)
# The generated type registrations include the QML types' headers by their bare names.
target_include_directories(tavrin_app PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ui/shell ${CMAKE_CURRENT_SOURCE_DIR}/ui/controls
    ${CMAKE_CURRENT_SOURCE_DIR}/ui/screens)
