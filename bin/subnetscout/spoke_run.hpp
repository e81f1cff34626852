#pragma once
// The `spoke` run of subnetscout: the controller login and the spoke finder for one spoke, after
// the common steps of the run (options, logging, AWS session, output path, Globals::TEST_CONFIG).
#include "bin/lib/FinderOptions.hpp"
#include "platform/aws/aws.hpp"

namespace vantorel_trialkit::bin::subnetscout {

// Runs the spoke discovery with the parsed options and the run's EC2 client; returns the exit
// status of the process.
int spoke_run(const vantorel_trialkit::bin::lib::FinderOptions& args, const platform::aws::Client& ec2_client);

}  // namespace vantorel_trialkit::bin::subnetscout
