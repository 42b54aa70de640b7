// Process entry of qv-sidecar.
#include "sidecar/run_main.hpp"

int main(int argc, char** argv) {
  return qv::sidecar::run_main(argc, argv);
}
