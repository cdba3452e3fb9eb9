# The include check over the tree (every include follows the order of the layers), and the check
# itself on small trees of its own.
add_test(NAME scripts.include_order
         COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/check_includes.py ${PROJECT_SOURCE_DIR})
add_test(NAME scripts.include_check_names_faults
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_includes_test.py)
set_tests_properties(scripts.include_order scripts.include_check_names_faults PROPERTIES LABELS unit TIMEOUT 60)

# Every script of scripts/ and bench/ answers --help and -h with its usage and runs nothing else.
add_test(NAME scripts.every_script_answers_help
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/script_help_test.py)
set_tests_properties(scripts.every_script_answers_help PROPERTIES LABELS unit TIMEOUT 120)
