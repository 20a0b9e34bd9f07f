# Writes OUTPUT: a C++ source holding every SQL file of FOLDER (named NNNN_what.sql) as a
# migration, in the order of their numbers.
file(GLOB files "${FOLDER}/*.sql")
list(SORT files)
set(body "")
foreach(f IN LISTS files)
    get_filename_component(name "${f}" NAME)
    string(REGEX MATCH "^[0-9]+" number "${name}")
    math(EXPR number "${number}")
    file(READ "${f}" text)
    string(APPEND body "    {${number}, \"${name}\", R\"melsa_sql(${text})melsa_sql\"},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from src/team/sql by EmbedSql.cmake.\n#include \"team/ServerSchema.h\"\n\nnamespace team {\nconst std::vector<Migration>& Migrations() {\n    static const std::vector<Migration> list = {\n${body}    };\n    return list;\n}\n} // namespace team\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
