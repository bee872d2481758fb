#include "meter/meter.h"

int main() { return rangemeter::RunMeter(); }
