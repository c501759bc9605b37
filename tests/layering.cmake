# The layering of the sources (scripts/check-layering): the check on this tree, and the check
# itself on copies of the tree with one bad include each.
add_test(NAME Layering.Sources COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layering ${PROJECT_SOURCE_DIR})
add_test(NAME Layering.CheckFindsBreaks
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/layering/check_finds_breaks.sh ${PROJECT_SOURCE_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR}/layering_copies)
set_tests_properties(Layering.Sources Layering.CheckFindsBreaks PROPERTIES TIMEOUT 60)
