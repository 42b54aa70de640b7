# The container tests (container_test.sh): container.build makes the images once for the others
# and container.clean removes them at the end; each case exits 77 (skipped, with its reason)
# where rootful podman cannot run.
set(_container_test ${CMAKE_CURRENT_LIST_DIR}/container_test.sh)
add_test(NAME container.build COMMAND bash ${_container_test} build ${PROJECT_BINARY_DIR})
set_tests_properties(container.build PROPERTIES FIXTURES_SETUP qv_container_images
                     SKIP_RETURN_CODE 77 TIMEOUT 300)
foreach(_case pod kube_play drain reproducible)
  add_test(NAME container.${_case} COMMAND bash ${_container_test} ${_case} ${PROJECT_BINARY_DIR})
  set_tests_properties(container.${_case} PROPERTIES FIXTURES_REQUIRED qv_container_images
                       SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
add_test(NAME container.clean COMMAND bash ${_container_test} clean ${PROJECT_BINARY_DIR})
set_tests_properties(container.clean PROPERTIES FIXTURES_CLEANUP qv_container_images
                     SKIP_RETURN_CODE 77 TIMEOUT 120)
