add_melsa_widget_test(test_shell ${CMAKE_CURRENT_LIST_DIR}/test_shell.cpp LIBS melsa_app melsa_testsupport)
