#include <cstdio>

int main() {
  std::fputs("navri: not built yet\n", stderr);
  return 1;
}
