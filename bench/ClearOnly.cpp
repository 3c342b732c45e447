// The floor of a pass: run clear through the shell and write one block the size of a panel,
// and nothing else. The screen's own cost per pass is measured against this loop.

#include <unistd.h>

#include <cstdlib>

int main() {
  static char block[400];
  for (char& byte : block) byte = '-';
  block[sizeof block - 1] = '\n';
  for (;;) {
    [[maybe_unused]] int status = std::system("clear");
    [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, block, sizeof block);
  }
}
