# The program: shell, pages, dialogs. Window classes live in files named Dlg*.cpp beside their
# subsystem's core code; the shell folder holds the frame, view and tab host.
find_package(Qt6 REQUIRED COMPONENTS Widgets Charts SerialPort)
file(GLOB MELSA_APP_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/shell/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/link/Dlg*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parameters/Dlg*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/monitor/Dlg*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/monitor/DriveControl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modepages/*.cpp
)
list(APPEND MELSA_APP_SOURCES ${CMAKE_CURRENT_LIST_DIR}/parameters/PageEdits.cpp)
list(REMOVE_ITEM MELSA_APP_SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell/main.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/shell/UIxTabCtrl.cpp)
file(GLOB MELSA_APP_HEADERS CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/shell/*.h
    ${CMAKE_CURRENT_LIST_DIR}/link/Dlg*.h
    ${CMAKE_CURRENT_LIST_DIR}/parameters/Dlg*.h
    ${CMAKE_CURRENT_LIST_DIR}/monitor/Dlg*.h
    ${CMAKE_CURRENT_LIST_DIR}/modepages/*.h
    ${CMAKE_CURRENT_LIST_DIR}/parameters/PageEdits.h
)
list(REMOVE_ITEM MELSA_APP_HEADERS ${CMAKE_CURRENT_LIST_DIR}/shell/UIxTabCtrl.h)
add_library(melsa_app STATIC ${MELSA_APP_SOURCES} ${MELSA_APP_HEADERS})
if(EXISTS ${PROJECT_SOURCE_DIR}/resources/melsa.qrc)
    target_sources(melsa_app PRIVATE ${PROJECT_SOURCE_DIR}/resources/melsa.qrc)
    target_compile_definitions(melsa_app PRIVATE MELSA_HAS_RESOURCES)
endif()
set_target_properties(melsa_app PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(melsa_app PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(melsa_app PUBLIC melsa_widgets Qt6::Widgets Qt6::Charts Qt6::SerialPort)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/shell/main.cpp)
    add_executable(melsa ${CMAKE_CURRENT_LIST_DIR}/shell/main.cpp)
    target_link_libraries(melsa PRIVATE melsa_app)
    if(WIN32)
        set_target_properties(melsa PROPERTIES WIN32_EXECUTABLE ON)
    endif()
endif()

# The update-check library, loaded by the program at run time from its own directory under the
# name MTVersion (MTVersion.so, MTVersion.dll).
find_package(Qt6 REQUIRED COMPONENTS Network Gui)
add_library(MTVersion SHARED ${CMAKE_CURRENT_LIST_DIR}/platform/MTVersion.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/platform/MTVersion.h
                             ${CMAKE_CURRENT_LIST_DIR}/platform/IniFile.cpp)
set_target_properties(MTVersion PROPERTIES PREFIX "" OUTPUT_NAME MTVersion
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(MTVersion PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(MTVersion PRIVATE MELSA_VERSION="${PROJECT_VERSION}")
target_link_libraries(MTVersion PRIVATE Qt6::Network Qt6::Gui)
add_dependencies(melsa_app MTVersion)
