# Widget tests: GoogleTest executables that need a QApplication. Included from tests/CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)

# One main for every widget test: a QApplication (on the offscreen platform unless
# QT_QPA_PLATFORM says otherwise, so test discovery runs without a display too), then the tests.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/widget_test_main.cpp CONTENT [[
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
]])
add_library(melsa_widget_test_main STATIC ${CMAKE_CURRENT_BINARY_DIR}/widget_test_main.cpp)
target_link_libraries(melsa_widget_test_main PUBLIC Qt6::Widgets GTest::gtest)

# add_melsa_widget_test(NAME source... [LIBS lib...]): like add_melsa_test, with the QApplication
# main above instead of gtest_main.
function(add_melsa_widget_test name)
    cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE melsa_widget_test_main melsa_widgets Qt6::Test ${T_LIBS})
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                         PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" DISCOVERY_TIMEOUT 60)
endfunction()

foreach(t test_gridctrl test_tabhost test_message_seam)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
        add_melsa_widget_test(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    endif()
endforeach()
