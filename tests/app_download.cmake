# Widget tests of comparing and downloading a parameter set, the difference marks and undo,
# against the drive simulator through the real worker and view.
add_melsa_widget_test(test_download ${CMAKE_CURRENT_LIST_DIR}/test_download.cpp LIBS melsa_app melsa_testsupport)
