find_package(Qt6 REQUIRED COMPONENTS Network)
add_melsa_widget_test(test_update_check ${CMAKE_CURRENT_LIST_DIR}/test_update_check.cpp
                      LIBS melsa_app melsa_testsupport Qt6::Network)
add_dependencies(test_update_check MTVersion)
add_melsa_widget_test(test_help_commands ${CMAKE_CURRENT_LIST_DIR}/test_help_commands.cpp
                      LIBS melsa_app melsa_testsupport)
