#include <cstdio>
#include "core/version.h"
int main() { std::printf("zorsim %s\n", zs::kVersion); return 0; }
