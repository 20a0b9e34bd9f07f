# The help documents of the Help menu, written by tools/helpdocs at build time: their text, read
# back with pdftotext (poppler-utils), against the parameter catalogue, the text tables and the
# program's own menus, dialogs and messages. Runs with a QApplication, since it builds the real
# windows to read their texts.
if(TARGET melsa-helpdocs-pdf)
    find_program(MELSA_PDFTOTEXT pdftotext REQUIRED) # Debian: poppler-utils, installed by scripts/setup
    add_melsa_widget_test(test_help_documents ${CMAKE_CURRENT_LIST_DIR}/test_help_documents.cpp
                          LIBS melsa_app melsa_testsupport)
    target_compile_definitions(test_help_documents PRIVATE
        MELSA_PDFTOTEXT_PATH="${MELSA_PDFTOTEXT}"
        MELSA_HELP_DIR="${CMAKE_BINARY_DIR}/bin"
        MELSA_HELPDOCS_PATH="$<TARGET_FILE:melsa-helpdocs>")
    add_dependencies(test_help_documents melsa-helpdocs-pdf)
endif()
