# `cmake --build build --target container-images`: the container images of qv-sidecar and the
# example handler, built by deploy/container/build from this tree's binaries (as root, with
# buildah); the package lists go to build/container/.
add_custom_target(container-images
  COMMAND ${PROJECT_SOURCE_DIR}/deploy/container/build --build-dir ${PROJECT_BINARY_DIR}
          --out ${PROJECT_BINARY_DIR}/container
  DEPENDS qv-sidecar qv-example-handler
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Building the container images (deploy/container/build)"
  USES_TERMINAL VERBATIM)
