// Serves one STREAM on an inherited socket in a process of its own: a second, separate tracer.
#include <cstdlib>

#include "ravir/engine/stream.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ravir::ServeStream(atoi(argv[1]), atoi(argv[2]), atoi(argv[3]));
  return 0;
}
