// testfleet: deploys one test instance per test.config record, or tears the fleet down again.
#include "bin/testfleet/testfleet.hpp"

int main(int argc, char** argv) { return vantorel_trialkit::bin::testfleet::main(argc, argv); }
