// Process entry of qv-sidecar.
#include "util/log.hpp"

int main() {
  qv::log::init_logging();
  return 0;
}
