// sarvo-control-discovery: the sensitive-data discovery engine.
#include "cmd/control-discovery/program.h"

int main(int argc, char** argv) { return sarvo::controldiscovery::ProgramMain(argc, argv); }
