// subnetscout: the program. Everything it does lives in subnetscout_lib.
#include "bin/subnetscout/subnetscout.hpp"

int main(int argc, char** argv) { return vantorel_trialkit::bin::subnetscout::main_run(argc, argv); }
