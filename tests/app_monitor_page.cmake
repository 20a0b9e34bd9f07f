# The monitor page and the drive control commands (widget tests; the end-to-end cases start the
# drive simulator).
add_melsa_widget_test(test_monitor_page ${CMAKE_CURRENT_LIST_DIR}/test_monitor_page.cpp LIBS melsa_app melsa_testsupport)
add_melsa_widget_test(test_drive_control ${CMAKE_CURRENT_LIST_DIR}/test_drive_control.cpp LIBS melsa_app melsa_testsupport)
