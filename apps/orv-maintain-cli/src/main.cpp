/*
 * Sets up HTTP, then passes the arguments after the program name to the command-line entry point.
 */
#include <string>
#include <vector>

#include "entry.hpp"
#include "orv_maintain/remote.hpp"

int main(int argc, char** argv) {
  orv_maintain::remote::init_http();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orv_maintain_cli::main(args, orv_maintain_cli::one_shot::Env::standard());
}
