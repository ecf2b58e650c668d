// orv-sim: starts a simulator by hand, for trying the programs end to end.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::puts("usage: orv-sim <simulator> [options]");
    return argc < 2 ? 2 : 0;
  }
  std::fprintf(stderr, "orv-sim: unknown simulator '%s'\n", argv[1]);
  return 2;
}
