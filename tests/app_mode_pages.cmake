# The mode pages "位置模式", "转矩模式", "速度模式".
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_mode_pages.cpp)
    add_melsa_widget_test(test_mode_pages ${CMAKE_CURRENT_LIST_DIR}/test_mode_pages.cpp
                          LIBS melsa_app melsa_testsupport)
endif()
