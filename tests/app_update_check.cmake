find_package(Qt6 REQUIRED COMPONENTS Network)
add_melsa_widget_test(test_update_check ${CMAKE_CURRENT_LIST_DIR}/test_update_check.cpp
                      LIBS melsa_app melsa_testsupport Qt6::Network)
add_dependencies(test_update_check MTVersion)
