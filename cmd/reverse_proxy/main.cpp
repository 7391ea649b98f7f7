/*
 * Hands the command line to the start-up code and exits with its status.
 */
#include "cmd/reverse_proxy/startup.h"

int main(int argc, char** argv) {
  return rp::cmd::run(argc, argv);
}
