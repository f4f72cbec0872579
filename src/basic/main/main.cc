#include "basic/main/basic.h"

int main() { return orderloader::basic::Run(); }
