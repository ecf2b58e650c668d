#include <cstdio>

int main() {
  std::puts("orv-maintain-cli");
  return 0;
}
