# The whole program monitoring the paced simulator in either timing: its CPU (run by hand).
add_executable(bench_app_monitoring ${CMAKE_CURRENT_LIST_DIR}/bench_app_monitoring.cpp)
target_link_libraries(bench_app_monitoring PRIVATE melsa_app melsa_testsupport)
