# One hour of monitor page refreshes compressed in time (run by hand).
add_executable(bench_monitor_page ${CMAKE_CURRENT_LIST_DIR}/bench_monitor_page.cpp)
target_link_libraries(bench_monitor_page PRIVATE melsa_app)
