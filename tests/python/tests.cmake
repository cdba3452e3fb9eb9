# The control socket and its Python client (python/), and the examples users copy (examples/):
# pytest (Debian python3-pytest) with the system interpreter against the programs of this build.
set(KESTREL_PYTEST /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider)
add_test(NAME python.control_socket COMMAND ${KESTREL_PYTEST} ${CMAKE_CURRENT_LIST_DIR}
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
# The examples run four at a time (pytest-xdist, Debian python3-pytest-xdist), as a team's CI runs them.
add_test(NAME python.examples COMMAND ${KESTREL_PYTEST} -n 4 ${PROJECT_SOURCE_DIR}/examples
         --ignore=${PROJECT_SOURCE_DIR}/examples/test_dhcp_lease.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
# The DHCP example needs root for its network namespace: skipped (with the reason) otherwise.
add_test(NAME python.example_dhcp_lease COMMAND ${KESTREL_PYTEST} ${PROJECT_SOURCE_DIR}/examples/test_dhcp_lease.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(python.control_socket python.examples python.example_dhcp_lease PROPERTIES
  LABELS python TIMEOUT 120 ENVIRONMENT "KESTREL_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
set_tests_properties(python.example_dhcp_lease PROPERTIES SKIP_REGULAR_EXPRESSION "[0-9]+ skipped")
