/*
 * Hands the command line to RunMeter and exits with its status.
 */
#include "meter/meter.h"

int main(int argc, char* argv[]) { return rangemeter::RunMeter(argc, argv); }
