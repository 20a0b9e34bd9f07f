# The window platform layer on Qt Widgets: grid control, message boxes and file dialogs, dialog
# units, tab host. Included from src/CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(melsa_widgets STATIC
    ${CMAKE_CURRENT_LIST_DIR}/widgets/GridCtrl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/GridCtrl.h
    ${CMAKE_CURRENT_LIST_DIR}/widgets/MessageSeam.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/MessageSeam.h
    ${CMAKE_CURRENT_LIST_DIR}/widgets/DialogUnits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/DialogUnits.h
    ${CMAKE_CURRENT_LIST_DIR}/widgets/ShellOpen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/ShellOpen.h
    ${CMAKE_CURRENT_LIST_DIR}/widgets/UIxTabCtrl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/UIxTabCtrl.h
)
set_target_properties(melsa_widgets PROPERTIES AUTOMOC ON)
target_include_directories(melsa_widgets PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(melsa_widgets PUBLIC melsa_core Qt6::Widgets)
