// sarvo-tasktransfer: turns one document into text on standard output.
#include "cmd/tasktransfer/tasktransfer.h"

int main(int argc, char** argv) { return sarvo::tasktransfer::Main(argc, argv); }
