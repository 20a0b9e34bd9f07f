# Widget tests of the parameter grid pages, against the drive simulator through the real worker.
add_melsa_widget_test(test_grid_pages ${CMAKE_CURRENT_LIST_DIR}/test_grid_pages.cpp LIBS melsa_app melsa_testsupport)
