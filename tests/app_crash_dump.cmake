# Crash dumps: a copy of the program that crashes on purpose, and the test that reads its dumps
# with gdb (POSIX only: the Windows dump is the debug-help library's own).
if(NOT WIN32)
    add_executable(melsa-crash-child ${CMAKE_CURRENT_LIST_DIR}/crash_child.cpp)
    target_link_libraries(melsa-crash-child PRIVATE melsa_app)
    find_program(MELSA_GDB gdb REQUIRED)
    add_melsa_test(test_crash_dump ${CMAKE_CURRENT_LIST_DIR}/test_crash_dump.cpp)
    target_compile_definitions(test_crash_dump PRIVATE MELSA_CRASH_CHILD_PATH="$<TARGET_FILE:melsa-crash-child>"
                                                       MELSA_GDB_PATH="${MELSA_GDB}")
    add_dependencies(test_crash_dump melsa-crash-child)
endif()
