#include "main/service.h"

int main() { return orderloader::app::Run(); }
